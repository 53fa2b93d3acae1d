// The prefix phase of a resumed transfer: while either side re-hashes the shared prefix, it
// reports its progress to the other as control records so that the waiting side's idle budget
// does not run out. Only the newest offset waits to be sent, and hashing never waits for the
// network.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "transfer/filetransfer/channel_transport.h"
#include "transfer/filetransfer/control.h"

namespace cadrem::filetransfer {

inline constexpr auto kPhaseSendLimit = std::chrono::seconds(1);

// One phase record under 1 second (on `clock`) of `ctx`. A send that ran out of time or was
// cancelled while `ctx` is alive is "FILE_TRANSFER_TRANSPORT_CLOSED".
Status send_phase_control(const Context& ctx, ChannelTransport* transport,
                          const ControlEnvelope& record, const SteadyClock& clock);

class PhaseProgressPublisher {
 public:
  // Sends records of `kind` ("verify-progress" or "source-progress") for one transfer until the
  // transfer's context ends or close(); the first failed send is kept and `on_error` called.
  PhaseProgressPublisher(const Context& ctx, ChannelTransport* transport, std::string transfer_id,
                         std::string kind, std::function<void()> on_error,
                         const SteadyClock& clock);
  ~PhaseProgressPublisher();
  PhaseProgressPublisher(const PhaseProgressPublisher&) = delete;
  PhaseProgressPublisher& operator=(const PhaseProgressPublisher&) = delete;

  // Never blocks; a waiting offset is replaced by the newer one. Ignored once closed, failed or
  // ended.
  void publish(uint64_t offset);
  std::optional<Error> err() const;
  // Sends what still waits, ends the task and returns the first failure; later calls return
  // the same at once.
  Status close();

 private:
  void run();

  Context ctx_;
  ChannelTransport* transport_;
  std::string transfer_id_, kind_;
  std::function<void()> on_error_;
  const SteadyClock& clock_;
  Queue<uint64_t> updates_{1};
  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<Error> err_ GUARDED_BY(mu_);
  TaskGroup task_;
};

}  // namespace cadrem::filetransfer
