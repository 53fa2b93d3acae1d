// The real engine: ICE on libnice (one GLib main-context thread per engine for the agents and
// their timers, one receive thread per connection for its datagrams), DTLS 1.2 on OpenSSL, SCTP
// on usrsctp (one worker thread per engine), DCEP for the channels.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"
#include "peer/rtc/rtc.h"

namespace cadrem::rtc {

// Fails with "RTC_CONFIG_INVALID" for non-positive time-outs or keep-alive interval, and with
// "RTC_ENGINE_FAILED" when the threads cannot start.
Result<std::shared_ptr<Engine>> make_engine(EngineConfig config);

namespace detail {
// Tests only: `pc` (of the real engine) opens its channels on the stream-id parity of the other
// side, as a faulty peer would. False for a connection of another engine.
bool open_on_wrong_parity_for_testing(PeerConnection& pc);
// Tests only: how long a call queued now on the thread that runs `pc`'s ICE agent (its timers,
// consent checks among them) waits before it runs. None for a connection of another engine.
std::optional<std::chrono::nanoseconds> agent_thread_delay_for_testing(PeerConnection& pc);
// Tests only: `hold` runs on the thread that libnice reports each local candidate from, before
// the connection hears of it, as if that thread had lost the CPU there. False for a connection
// of another engine.
bool hold_local_candidates_for_testing(PeerConnection& pc, std::function<void()> hold);
// Tests only: the event threads of connections that have not ended yet, in the whole process
// (one dropped inside its own callback ends its thread on its own, soon after).
int executor_threads_for_testing();
}  // namespace detail

}  // namespace cadrem::rtc
