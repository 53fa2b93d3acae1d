/*
 * Turns the connection, ICE, channel and SDP-type enums into lowercase words; each returned view
 * points at a string literal, so it stays valid for the whole program.
 */
#include "peer/rtc/rtc.h"

namespace cadrem::rtc {

std::string_view to_string(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      // Falls out to the return below the switch, so a value outside the enumerators also gives
      // "closed" and no path ends without a result.
      break;
  }
  return "closed";
}

std::string_view to_string(IceConnectionState s) {
  // With no default label, compilers that warn about unhandled enumerators can flag a newly added
  // state here.
  switch (s) {
    case IceConnectionState::kNew:
      return "new";
    case IceConnectionState::kChecking:
      return "checking";
    case IceConnectionState::kConnected:
      return "connected";
    case IceConnectionState::kCompleted:
      return "completed";
    case IceConnectionState::kDisconnected:
      return "disconnected";
    case IceConnectionState::kFailed:
      return "failed";
    case IceConnectionState::kClosed:
      break;
  }
  return "closed";
}

std::string_view to_string(DataChannelState s) {
  switch (s) {
    case DataChannelState::kConnecting:
      return "connecting";
    case DataChannelState::kOpen:
      return "open";
    case DataChannelState::kClosing:
      return "closing";
    case DataChannelState::kClosed:
      break;
  }
  return "closed";
}

// Whatever is not kOffer gives "answer", so a third type would be mislabelled without a compiler
// warning.
std::string_view to_string(SdpType t) { return t == SdpType::kOffer ? "offer" : "answer"; }

}  // namespace cadrem::rtc
