// The real engine: ICE on libnice (one GLib main-context thread per engine), DTLS 1.2 on
// OpenSSL, SCTP on usrsctp (one worker thread per engine), DCEP for the channels.
#pragma once

#include <memory>

#include "core/error.h"
#include "peer/rtc/rtc.h"

namespace cadrem::rtc {

// Fails with "RTC_CONFIG_INVALID" for non-positive time-outs or keep-alive interval, and with
// "RTC_ENGINE_FAILED" when the threads cannot start.
Result<std::shared_ptr<Engine>> make_engine(EngineConfig config = {});

namespace detail {
// Tests only: `pc` (of the real engine) opens its channels on the stream-id parity of the other
// side, as a faulty peer would. False for a connection of another engine.
bool open_on_wrong_parity_for_testing(PeerConnection& pc);
}  // namespace detail

}  // namespace cadrem::rtc
