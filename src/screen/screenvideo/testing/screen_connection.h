// Test support: what the connection manager gives a screen stream, played here: the
// connection's key-frame binding and the four functions handed to run() over one connection's
// screen view.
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
#include "screen/screenvideo/channel.h"
#include "screen/screenvideo/protocol.h"
#include "screen/screenvideo/provider_channel.h"
#include "screen/screenvideo/run.h"

namespace cadrem::screenvideo::testing {

inline constexpr size_t kKeptFrames = 8;
inline constexpr size_t kKeptFrameBytes = 66'355'200;

// The connection's key-frame binding as a test plays it: a release undoes only its own binding.
class KeyframeSlot {
 public:
  // Binds nothing once `screen` has ended.
  explicit KeyframeSlot(const Context& screen) : screen_(screen) {}  // kept by reference

  KeyframeBind bind() {
    return [this](std::function<void()> request) -> std::function<void()> {
      std::lock_guard lock(mu_);
      if (screen_.done()) return [] {};
      const uint64_t mine = ++generation_;
      request_ = std::move(request);
      auto once = std::make_shared<std::once_flag>();
      return [this, mine, once] {
        std::call_once(*once, [&] {
          std::lock_guard l(mu_);
          if (generation_ == mine) request_ = nullptr;
        });
      };
    };
  }

  // The local page's key-frame request; false when nothing is bound.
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
  const Context& screen_;
  std::mutex mu_;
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

}  // namespace cadrem::screenvideo::testing
