// Feeds one input to a multiplexer session as everything its peer ever sends: whatever the
// frames say, the session ends once the input does, holding no more than its windows allow.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "terminal/yamux/session.h"

namespace {

class InputConn final : public cadrem::yamux::Conn {
 public:
  InputConn(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  cadrem::Result<size_t> read(std::span<uint8_t> out) override {
    std::lock_guard l(mu_);
    if (closed_ || offset_ == size_) return cadrem::fail("FUZZ_INPUT_ENDED");
    // Short reads, so headers and bodies arrive split.
    const size_t n = std::min({out.size(), size_ - offset_, size_t{7}});
    std::memcpy(out.data(), data_ + offset_, n);
    offset_ += n;
    return n;
  }
  cadrem::Status write(cadrem::ByteView) override { return cadrem::ok(); }
  void close() override {
    std::lock_guard l(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cadrem::yamux;
  Config c;
  c.enable_keepalive = false;
  c.connection_write_timeout = std::chrono::milliseconds(50);
  auto session =
      Session::server(std::make_shared<InputConn>(data, size), cadrem::real_steady_clock(), c);
  if (!session) return 0;
  uint8_t buf[4096];
  for (;;) {
    auto s = (*session)->accept();
    if (!s) break;
    // Reads end when the stream does, or when the session ends with the input.
    for (int i = 0; i < 4; ++i) {
      (*s)->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
      if (!(*s)->read(buf)) break;
    }
    (void)(*s)->write(cadrem::as_bytes("echo"));  // may fail once the session has ended
    (void)(*s)->close();
  }
  (*session)->close();
  return 0;
}
