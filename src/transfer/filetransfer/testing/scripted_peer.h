// Test helper: the engine under test on one end of an in-memory channel pair behind a channel
// transport; the test plays the peer on the other end with raw frames.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/testing_carriers.h"
#include "transfer/filetransfer/channel_transport.h"
#include "transfer/filetransfer/frame.h"
#include "transfer/filetransfer/offer.h"

namespace cadrem::filetransfer::testing {

class ScriptedPeer {
 public:
  explicit ScriptedPeer(const Offer& offer);
  ~ScriptedPeer();

  // The engine's side.
  ChannelTransport& transport() { return *transport_; }
  // The next frame the engine sent, or nullopt when none came within `wait`.
  std::optional<WireFrame> next(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // How many messages from the engine are waiting unread.
  size_t waiting() { return peer_->incoming().size(); }
  void send(uint8_t kind, uint64_t offset, ByteView payload = {}, ByteView digest = {});
  // Puts a frame into the engine's queue directly, as if already received.
  void inject(uint8_t kind, uint64_t offset, ByteView payload = {});
  // The engine's next send fails with `code`.
  void fail_engine_next(std::string code) { mine_->fail_next(std::move(code)); }
  void close_link() { (void)peer_->close(); }  // the engine reads the outcome

 private:
  Offer offer_;
  std::shared_ptr<cadrem::testing::MemoryCarrier> mine_, peer_;
  std::unique_ptr<ChannelTransport> transport_;
};

}  // namespace cadrem::filetransfer::testing
