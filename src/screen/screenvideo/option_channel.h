// Option requests, replies and HDR readiness beside the video: wraps the stream's channel, takes
// "CVC5", "CVD5" and "CVE5" out of it and passes every other message on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "screen/screenvideo/channel.h"
#include "screen/screenvideo/options.h"

namespace cadrem::screenvideo {

inline constexpr std::string_view kTagOptionRequest = "CVC5";
inline constexpr std::string_view kTagOptionReply = "CVD5";
inline constexpr std::string_view kTagHdrReadiness = "CVE5";
inline constexpr size_t kMaxOptionJsonBytes = 1024;

inline constexpr std::string_view kErrOptionsBusy = "SCREEN_OPTIONS_BUSY";
inline constexpr std::string_view kErrOptionsUnsupported = "SCREEN_OPTIONS_UNSUPPORTED";
inline constexpr std::string_view kErrOptionsNotActive = "SCREEN_OPTIONS_NOT_ACTIVE";
inline constexpr std::string_view kErrOptionsRequestInvalid = "SCREEN_OPTIONS_REQUEST_INVALID";

struct OptionMessage {
  uint64_t id = 0;  // never 0
  Options options;
  std::string error;  // omitted when empty
};

// The tag followed by the JSON of the message.
Bytes option_message(std::string_view tag, const OptionMessage& m);
// The JSON after the tag: at most 1,024 bytes, one value, no unknown members, a non-zero id.
Result<OptionMessage> decode_option(ByteView json);
Bytes hdr_readiness_message(bool ready);

class OptionChannel final : public Channel,
                            public VideoConfigurationCapability,
                            public HdrReadyCapability,
                            public HdrReceiveReadyCapability,
                            public IncomingFaultCapability {
 public:
  using ApplyFunction = std::function<Status(const Options&)>;

  ~OptionChannel() override;
  OptionChannel(const OptionChannel&) = delete;
  OptionChannel& operator=(const OptionChannel&) = delete;

  Queue<SecretBytes>& incoming() override { return in_; }
  Status send(const Context& ctx, ByteView message) override { return inner_.send(ctx, message); }

  // Ends both tasks and waits for them; the inner channel stays open. Idempotent.
  Status close() override;

  // On the applying side the options in force; none on the requesting side.
  std::optional<Options> video_configuration() const override;
  bool hdr_ready() const override { return local_hdr_ && peer_hdr_; }
  bool hdr_receive_ready() const override { return hdr_receive_allowed_; }
  // SCREEN_VIDEO_PROTOCOL_INVALID once a malformed or misplaced option message stopped the
  // channel, so the stream does not mistake it for the peer closing.
  std::optional<Error> incoming_fault() const override;

  // Requesting side: asks the applying side for the options and waits for its reply.
  Status request(const Options& o);
  // Declares whether this side is ready for HDR now.
  Status set_local_hdr(bool ready);

  bool local_hdr() const { return local_hdr_; }
  bool peer_hdr() const { return peer_hdr_; }
  bool applying() const { return static_cast<bool>(apply_); }

 private:
  friend std::unique_ptr<OptionChannel> new_option_channel(const Context&, Channel&, ApplyFunction,
                                                           std::function<Options()>,
                                                           std::function<bool()>,
                                                           const SteadyClock&);
  OptionChannel(const Context& ctx, Channel& c, ApplyFunction apply,
                std::function<Options()> current, std::function<bool()> enabled,
                const SteadyClock& clock);
  void start();
  void read_task();
  void apply_task();

  std::atomic<bool> hdr_receive_allowed_{false};
  Queue<OptionMessage> apply_queue_{1};
  Event apply_done_;
  Channel& inner_;
  Context ctx_;
  Canceler cancel_;
  Queue<SecretBytes> in_{8};
  Event done_;
  ApplyFunction apply_;
  std::function<Options()> current_;
  std::function<bool()> enabled_;
  const SteadyClock& clock_;
  std::mutex serial_;
  mutable std::mutex mu_;  // pending_ and fault_
  std::map<uint64_t, std::shared_ptr<Queue<OptionMessage>>> pending_;
  std::optional<Error> fault_;
  std::atomic<uint64_t> next_{0};
  std::atomic<bool> local_hdr_{false};
  std::atomic<bool> peer_hdr_{false};
  std::once_flag close_once_;
  TaskGroup tasks_;
};

// `apply` is empty on the requesting side (the viewer); `current` gives the options in force and
// `enabled` whether changes are allowed now. Both tasks are running on return.
std::unique_ptr<OptionChannel> new_option_channel(const Context& ctx, Channel& c,
                                                  OptionChannel::ApplyFunction apply,
                                                  std::function<Options()> current,
                                                  std::function<bool()> enabled,
                                                  const SteadyClock& clock);

}  // namespace cadrem::screenvideo
