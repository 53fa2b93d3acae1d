// A scripted back-end for what the real shell cannot show on demand: the exact bytes and sizes a
// process was given, and an exit with code 0 together with an error.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "terminal/sshterminal/backend.h"
#include "terminal/sshterminal/errors.h"

namespace cadrem::sshterminal::testing {

struct Recording {
  std::mutex m;
  std::condition_variable cv;
  std::string input;
  std::vector<Size> sizes;  // the start size, then every resize
  std::string command;
  bool ended = false;
  uint32_t code = 0;
  std::optional<Error> error;

  void end(uint32_t c, std::optional<Error> e = std::nullopt) {
    std::lock_guard lock(m);
    ended = true;
    code = c;
    error = std::move(e);
    cv.notify_all();
  }
  template <typename Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(std::shared_ptr<Recording> r, bool end_at_once = false)
      : r_(std::move(r)), end_at_once_(end_at_once) {}
  std::string description() const override { return "fake"; }
  Result<std::unique_ptr<Process>> start(const Context&, Size size,
                                         std::string_view command) override;

 private:
  std::shared_ptr<Recording> r_;
  bool end_at_once_;
};

}  // namespace cadrem::sshterminal::testing
