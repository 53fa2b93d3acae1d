#include "screen/screenvideo/run.h"

#include <memory>
#include <mutex>

#include "screen/screenvideo/viewer.h"

namespace cadrem::screenvideo {
namespace {

// Numbered requests for a fresh key frame; 0 is never an epoch. A viewer only counts them.
class RequestEpochs {
 public:
  uint64_t request() {
    std::lock_guard lock(m_);
    if (++next_ == 0) next_ = 1;
    return next_;
  }

 private:
  std::mutex m_;
  uint64_t next_ = 0;
};

// Registers the key-frame function with the channel and undoes it on every way out.
class KeyframeRegistration {
 public:
  KeyframeRegistration(Channel& c, std::function<void()> request) {
    if (auto* binding = dynamic_cast<KeyframeRequesterBinding*>(&c)) {
      release_ = binding->bind_video_keyframe_requester(std::move(request));
    } else if (auto* setter = dynamic_cast<KeyframeRequesterSetter*>(&c)) {
      setter->set_video_keyframe_requester(std::move(request));
      setter_ = setter;
    }
  }
  ~KeyframeRegistration() {
    if (release_) release_();
    if (setter_) setter_->set_video_keyframe_requester({});
  }
  KeyframeRegistration(const KeyframeRegistration&) = delete;
  KeyframeRegistration& operator=(const KeyframeRegistration&) = delete;

 private:
  std::function<void()> release_;
  KeyframeRequesterSetter* setter_ = nullptr;
};

}  // namespace

Error run(const Context& ctx, Channel& c, const RunParams& p) {
  // The capture side needs a capture path, which this build does not have yet; refusing before
  // the hello sends nothing the viewer would wait on.
  if (p.provider) return Error(kErrCaptureUnavailable);

  const SteadyClock& clock = p.clock ? *p.clock : real_steady_clock();
  if (auto hello_done = negotiate(ctx, c, p.provider, p.remote, clock); !hello_done)
    return hello_done.error();

  auto epochs = std::make_shared<RequestEpochs>();
  KeyframeRegistration registration(c, [epochs, ctx] {
    if (!ctx.done()) epochs->request();
  });
  if (p.active) p.active();

  ViewerParams vp;
  vp.frame = p.frame;
  vp.stats = p.stats;
  vp.clock = &clock;
  vp.wall = p.wall;
  return view_with_stats(ctx, c, vp);
}

}  // namespace cadrem::screenvideo
