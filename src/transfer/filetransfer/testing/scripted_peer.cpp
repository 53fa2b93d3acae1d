/*
 * Lets a test exchange raw frames with an engine. What the engine sends is decoded by next; send
 * goes through the peer's carrier, while inject places a frame straight into the engine's. Both
 * stamp the offer's transfer id, and a frame that cannot be encoded, decoded or delivered aborts
 * the program.
 */
#include "transfer/filetransfer/testing/scripted_peer.h"

#include <cstdlib>

#include "peer/payload/mem_transport.h"

namespace cadrem::filetransfer::testing {

ScriptedPeer::ScriptedPeer(const Offer& offer) : offer_(offer) {
  std::tie(mine_, peer_) = payload::testing::mem_channel_pair();
  // mine_ stays shared with the transport so that inject can still reach it.
  transport_ = std::make_unique<ChannelTransport>(mine_);
}

ScriptedPeer::~ScriptedPeer() { (void)transport_->close(); }

std::optional<WireFrame> ScriptedPeer::next(std::chrono::milliseconds wait) {
  auto m = peer_->incoming().pop_for(wait);
  if (!m) return std::nullopt;
  auto f = decode_data_frame(m->view());
  if (!f) std::abort();  // the engine sent something that is not a frame
  return std::move(*f);
}

void ScriptedPeer::send(uint8_t kind, uint64_t offset, ByteView payload, ByteView digest) {
  auto f = encode_data_frame(kind, offer_.transfer_id, offset, payload, digest);
  if (!f || !peer_->send(Context(), f->view())) std::abort();
}

void ScriptedPeer::inject(uint8_t kind, uint64_t offset, ByteView payload) {
  auto f = encode_data_frame(kind, offer_.transfer_id, offset, payload, {});
  if (!f || !mine_->inject(f->view())) std::abort();
}

}  // namespace cadrem::filetransfer::testing
