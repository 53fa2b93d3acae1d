/*
 * Stands in for a real shell process: it records what a caller does and blocks until the test says
 * how the process ends. start() notes the size and command, then hands out a process sharing the
 * same Recording, which collects input and resizes. Reads and waits sleep on its condition
 * variable until Recording::end or close() wakes them.
 */
#include "terminal/sshterminal/testing/fake_backend.h"

namespace cadrem::sshterminal::testing {
namespace {

class FakeProcess final : public Process {
 public:
  explicit FakeProcess(std::shared_ptr<Recording> r) : r_(std::move(r)) {}
  Status close() override {
    {
      std::lock_guard lock(r_->m);
      closed_ = true;
      r_->cv.notify_all();
    }
    return ok();
  }
  Result<size_t> read(std::span<uint8_t>) override {
    std::unique_lock lock(r_->m);
    r_->cv.wait(lock, [&] { return r_->ended || closed_; });
    // An end outranks a close: once end() has run, read reports end of input even if close() was
    // called too.
    return fail(closed_ && !r_->ended ? kErrClosed : kErrEndOfInput);
  }
  Status resize(Size size) override {
    std::lock_guard lock(r_->m);
    r_->sizes.push_back(size);
    r_->cv.notify_all();
    return ok();
  }
  Exit wait() override {
    std::unique_lock lock(r_->m);
    r_->cv.wait(lock, [&] { return r_->ended || closed_; });
    if (!r_->ended) return Exit{1, Error(kContextCanceled)};
    return Exit{r_->code, r_->error};
  }
  Result<size_t> write(ByteView data) override {
    std::lock_guard lock(r_->m);
    r_->input.append(as_chars(data));
    r_->cv.notify_all();
    return data.size();
  }

 private:
  std::shared_ptr<Recording> r_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Process>> FakeBackend::start(const Context&, Size size,
                                                    std::string_view command) {
  {
    std::lock_guard lock(r_->m);
    r_->sizes.push_back(size);
    r_->command = std::string(command);
    r_->cv.notify_all();
  }
  // end() locks the same non-recursive mutex, so the block above must have released it.
  if (end_at_once_) r_->end(0, Error("FAKE_PROCESS_FAILED"));
  return std::unique_ptr<Process>(std::make_unique<FakeProcess>(r_));
}

}  // namespace cadrem::sshterminal::testing
