// The configuration control of one side of a sharing session. On the provider it owns the
// authority, applies both users' requests and admits every stream the joiner opens by the
// services' pause flags, connection limits and idle time-outs; on the joiner it mirrors the
// provider's configuration and keeps the local pause list. The two talk over one control stream
// of JSON lines: requests from the joiner, snapshots from the provider.
//
// Lock order: op_ before mu_ before write_; the authority's lock under op_; mu_ before the
// monitor's lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "terminal/networkconfig/authority.h"
#include "terminal/networkconfig/records.h"
#include "terminal/networksession/monitor.h"
#include "terminal/yamux/session.h"

namespace cadrem::networksession {

inline constexpr size_t kMaxControlLine = 65'536;
inline constexpr auto kControlWriteTimeout = std::chrono::seconds(3);

struct Admission {
  bool admitted = false;
  std::chrono::seconds idle{0};  // 0: none
  // Called exactly once when the admitted stream's work is over.
  std::function<void()> release = [] {};
};

class Control {
 public:
  Control(bool provider, const std::vector<std::string>& targets, Monitor* monitor);

  // The known configuration, with the local pause list ([] when empty).
  networkconfig::Snapshot snapshot() const;
  // One request as raw JSON from this side's user.
  Status command(std::string_view raw);
  // Serves one control stream until it ends; a second one while one is served is closed at once.
  void serve(std::shared_ptr<yamux::Stream> stream);
  // Provider: whether a new stream to the target may be bridged now.
  Admission admit(size_t index);
  // Joiner: whether the user's local pause lets new connections to the target through.
  bool local_allowed(size_t index) const;

 private:
  Status send(std::string line);
  Status apply(const networkconfig::Request& r, bool local);
  void event(const std::string& kind);

  const bool provider_;
  Monitor* const monitor_;
  std::map<int64_t, bool> local_paused_;
  mutable std::mutex mu_;
  std::mutex op_;
  std::mutex write_;
  std::unique_ptr<networkconfig::Authority> authority_;
  networkconfig::Snapshot view_;
  std::shared_ptr<yamux::Stream> stream_;
  std::map<size_t, int64_t> counts_;
};

// Reads lines of at most `max` bytes (a carriage return before the line feed dropped).
class LineReader {
 public:
  LineReader(yamux::Stream& s, size_t max) : s_(s), max_(max) {}
  // The next line; an error at the end of the stream or for a line over the limit.
  Result<std::string> next();

 private:
  yamux::Stream& s_;
  size_t max_;
  std::string buf_;
};

}  // namespace cadrem::networksession
