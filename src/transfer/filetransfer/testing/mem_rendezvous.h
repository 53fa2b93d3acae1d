// Test helper: a rendezvous in memory. Sessions whose connector comes from here meet by their
// invitation secret over an in-memory channel pair with the payload channel's limits, so two
// managers in one process pair without a service; the test can also take one end itself and
// play the peer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/bytes.h"
#include "core/context.h"
#include "core/queue.h"
#include "core/testing_carriers.h"
#include "transfer/filetransfer/connector.h"

namespace cadrem::filetransfer::testing {

class MemoryRendezvous {
 public:
  using Carrier = cadrem::testing::MemoryCarrier;

  // Links wait until the other role arrives with the same secret or their context ends.
  Connector connector();
  // The end of a session link for `secret` in the given role, taken by the test (waits like a
  // link; null when ctx ends first).
  std::shared_ptr<Carrier> take(const Context& ctx, ByteView secret, bool creator);
  // Every link made so far, the ones the test took included.
  int links() const;
  // Called with the creator's and the joiner's end of every new pair (to set taps).
  void on_pair(std::function<void(Carrier& creator, Carrier& joiner)> fn);

 private:
  struct Room {
    std::shared_ptr<Carrier> ends[2];
    bool taken[2] = {false, false};
    Event both;
  };
  std::shared_ptr<Carrier> meet(const Context& ctx, ByteView secret, bool creator);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Room>> rooms_;
  int links_ = 0;
  std::function<void(Carrier&, Carrier&)> on_pair_;
};

}  // namespace cadrem::filetransfer::testing
