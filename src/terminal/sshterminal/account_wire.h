// The account helper's frames: a 4-byte big-endian length, then one JSON object.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "core/steady_clock.h"
#include "terminal/sshterminal/backend.h"
#include "terminal/sshterminal/fd.h"

namespace cadrem::sshterminal {

inline constexpr size_t kMaxAccountFrame = 100000;
inline constexpr size_t kMaxAccountInput = 65536;
inline constexpr size_t kMaxAccountOutput = 16384;

struct AccountFrame {
  std::string kind;
  std::string shell;
  std::string directory;
  std::string command;
  Size size;
  Details details;
  SecretBytes data;
  uint32_t code = 0;
  std::string error;
};

// Keys in order; empty texts, empty data and a zero code are left out, size and details never.
SecretBytes encode_account_frame(const AccountFrame& f);
// Unknown keys are ignored; absent ones read as empty or zero.
Result<AccountFrame> decode_account_frame(ByteView json);

// One helper connection. Sends are serialised; one task receives at a time. Deadlines are on
// `clock`, which outlives the wire.
class AccountWire {
 public:
  AccountWire(UniqueFd fd, const SteadyClock& clock) : fd_(std::move(fd)), clock_(clock) {}
  Status send(const AccountFrame& f);
  Result<AccountFrame> recv();
  // A deadline for every later send and receive (none: wait without bound).
  void set_deadline(std::optional<SteadyTime> d);
  const SteadyClock& clock() const { return clock_; }
  // Ends every blocked and later send and receive.
  void shut_down();
  int fd() const { return fd_.get(); }

 private:
  Status io(bool writing, uint8_t* data, size_t n);
  UniqueFd fd_;
  const SteadyClock& clock_;
  std::mutex send_mu_;
  std::mutex deadline_mu_;
  std::optional<SteadyTime> deadline_;
  WakeFd closed_;
};

}  // namespace cadrem::sshterminal
