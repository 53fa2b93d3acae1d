// Test support: what the connection manager gives a screen stream, played here: the providing
// side's channel with the connection's key-frame function, the four functions handed to run()
// over one connection's screen view, and the end-of-stream rule applied after run() returns.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/steady_clock.h"
#include "screen/screenvideo/channel.h"
#include "screen/screenvideo/option_channel.h"
#include "screen/screenvideo/protocol.h"
#include "screen/screenvideo/run.h"

namespace cadrem::screenvideo::testing {

inline constexpr size_t kKeptFrames = 8;
inline constexpr size_t kKeptFrameBytes = 66'355'200;
inline constexpr auto kEndOfStream = std::chrono::milliseconds(750);
inline constexpr std::string_view kErrInputRelease = "REMOTE_INPUT_RELEASE_FAILED";

// The option channel of a share with the connection's key-frame function beside it.
class ProviderVideoChannel final : public Channel,
                                   public VideoConfigurationCapability,
                                   public HdrReadyCapability,
                                   public HdrReceiveReadyCapability,
                                   public IncomingFaultCapability,
                                   public KeyframeRequesterBinding,
                                   public KeyframeRequesterSetter {
 public:
  // `screen` is the connection's screen context: once it has ended nothing more is stored.
  ProviderVideoChannel(OptionChannel& options, const Context& screen)
      : options_(options), screen_(screen) {}

  Queue<SecretBytes>& incoming() override { return options_.incoming(); }
  Status send(const Context& ctx, ByteView message) override { return options_.send(ctx, message); }
  Status close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      request_ = nullptr;
    }
    return options_.close();
  }
  std::optional<Options> video_configuration() const override {
    return options_.video_configuration();
  }
  bool hdr_ready() const override { return options_.hdr_ready(); }
  bool hdr_receive_ready() const override { return options_.hdr_receive_ready(); }
  std::optional<Error> incoming_fault() const override { return options_.incoming_fault(); }

  std::function<void()> bind_video_keyframe_requester(std::function<void()> request) override {
    std::lock_guard lock(mu_);
    if (closed_ || screen_.done()) return [] {};
    const uint64_t mine = ++generation_;
    request_ = std::move(request);
    auto once = std::make_shared<std::once_flag>();
    return [this, mine, once] {
      std::call_once(*once, [&] {
        std::lock_guard l(mu_);
        if (generation_ == mine) request_ = nullptr;
      });
    };
  }
  void set_video_keyframe_requester(std::function<void()> request) override {
    (void)bind_video_keyframe_requester(std::move(request));
  }

  // The local page's key-frame request for this connection; false when nothing is stored.
  bool request_keyframe() {
    std::function<void()> r;
    {
      std::lock_guard lock(mu_);
      r = request_;
    }
    if (!r) return false;
    r();
    return true;
  }

 private:
  OptionChannel& options_;
  Context screen_;
  std::mutex mu_;
  bool closed_ = false;
  uint64_t generation_ = 0;
  std::function<void()> request_;
};

// Keeps a frame for the local video socket: at most 8, the oldest dropped while more are kept,
// or while more than one is kept and their data exceed 66,355,200 bytes together.
inline void keep_frame(std::deque<Frame>& kept, Frame f) {
  kept.push_back(std::move(f));
  size_t bytes = 0;
  for (const Frame& k : kept) bytes += k.data.size();
  while (kept.size() > kKeptFrames || (kept.size() > 1 && bytes > kKeptFrameBytes)) {
    bytes -= kept.front().data.size();
    kept.pop_front();
  }
}

// One connection's screen view, as the four functions of run() fill it.
struct ScreenView {
  std::mutex mu;
  std::optional<Options> options;  // the connection's screen options
  bool active = false;
  Event ready;
  std::deque<Frame> frames;
  std::optional<Stats> stats;
  bool hdr_control = false;
  bool hdr_ready = false;

  // The four functions; `provider_options` is the provider's option channel, none on a viewer.
  void bind(RunParams& p, const OptionChannel* provider_options = nullptr) {
    p.options = [this] {
      std::lock_guard lock(mu);
      return options.value_or(default_options());
    };
    p.active = [this] {
      std::lock_guard lock(mu);
      active = true;
      ready.set();
    };
    p.frame = [this](const Frame& f) {
      std::lock_guard lock(mu);
      keep_frame(frames, f);
    };
    p.stats = [this, provider_options](const Stats& s) {
      std::lock_guard lock(mu);
      stats = s;
      if (provider_options) {
        hdr_control = s.hdr_control;
        hdr_ready = provider_options->hdr_ready();
      }
    };
  }
};

struct StreamEnd {
  std::string_view sent;            // "CSE1" or "CSF1"
  std::optional<std::string> peer;  // the peer's, when it came in time
};

// After run() has returned with `result`: "CSF1" for a failure, "CSE1" for an orderly end; the
// send and the wait for the peer's own end share 750 ms; then the channel is closed. `ended` is
// the connection's run or screen context.
inline StreamEnd end_screen_stream(const Context& ended, Channel& c, const Error& result,
                                   const SteadyClock& clock = real_steady_clock()) {
  const bool cancelled = result.is(kContextCanceled) || result.is(kContextDeadlineExceeded);
  const bool orderly =
      result.is(kErrStopped) || result.is(kErrPeerFailed) || (cancelled && ended.done());
  StreamEnd out;
  out.sent = result.is(kErrInputRelease) || !orderly ? kFailedMessage : kStoppedMessage;
  const SteadyTime until = clock.now() + kEndOfStream;
  auto [ctx, cancel] = Context::with_deadline(Context(), until, clock);
  if (c.send(ctx, as_bytes(out.sent))) {
    for (;;) {
      auto m = c.incoming().pop(ctx);
      if (!m) break;
      const std::string_view s(reinterpret_cast<const char*>(m->data()), m->size());
      if (s == kStoppedMessage || s == kFailedMessage) {
        out.peer = std::string(s);
        break;
      }
    }
  }
  cancel();
  (void)c.close();  // the stream is over either way
  return out;
}

}  // namespace cadrem::screenvideo::testing
