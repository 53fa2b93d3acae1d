/*
 * Runs a video stream with remote input beside it on one channel. A reader task takes the messages
 * off the channel, applies input events to the owner and queues the others in the Mux, which the
 * stream uses as its channel. The reader and a watcher of the owner's notices report failures
 * through record_failure, which keeps the first and cancels the session. On the way out both tasks
 * are joined before the owner is finalized, since both use it.
 */
#include "screen/remotesession/session.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "core/ignore.h"
#include "core/queue.h"
#include "core/task_group.h"
#include "screen/remoteinput/owner.h"
#include "screen/remotesession/input_message.h"

namespace cadrem::remotesession {

namespace {

using namespace std::chrono_literals;
using remoteinput::Owner;

constexpr size_t kMuxQueue = 32;
constexpr auto kSendLimit = 1s;

// What the video stream sees as its channel: everything but the input messages, and every
// capability of the wrapped channel.
class Mux final : public screenvideo::Channel,
                  public screenvideo::VideoConfigurationCapability,
                  public screenvideo::HdrReadyCapability,
                  public screenvideo::HdrReceiveReadyCapability,
                  public screenvideo::KeyframeRequesterBinding,
                  public screenvideo::KeyframeRequesterSetter,
                  public screenvideo::IncomingFaultCapability {
 public:
  explicit Mux(screenvideo::Channel& c) : c_(c) {}

  Queue<SecretBytes>& incoming() override { return in; }
  Status send(const Context& ctx, ByteView m) override { return c_.send(ctx, m); }
  Status close() override { return c_.close(); }

  // The Mux has every capability as a type, so one that the wrapped channel lacks shows only in
  // the answer: nothing here, false for the HDR questions.
  std::optional<screenvideo::Options> video_configuration() const override {
    auto* v = dynamic_cast<const screenvideo::VideoConfigurationCapability*>(&c_);
    return v ? v->video_configuration() : std::nullopt;
  }
  bool hdr_ready() const override {
    auto* v = dynamic_cast<const screenvideo::HdrReadyCapability*>(&c_);
    return v && v->hdr_ready();
  }
  bool hdr_receive_ready() const override {
    auto* v = dynamic_cast<const screenvideo::HdrReceiveReadyCapability*>(&c_);
    return v && v->hdr_receive_ready();
  }
  std::optional<Error> incoming_fault() const override {
    auto* v = dynamic_cast<const screenvideo::IncomingFaultCapability*>(&c_);
    return v ? v->incoming_fault() : std::nullopt;
  }
  std::function<void()> bind_video_keyframe_requester(std::function<void()> request) override {
    // Binding is preferred because it brings its own undo; a plain setter gets one made for it
    // below.
    if (auto* b = dynamic_cast<screenvideo::KeyframeRequesterBinding*>(&c_)) {
      return b->bind_video_keyframe_requester(std::move(request));
    }
    if (auto* s = dynamic_cast<screenvideo::KeyframeRequesterSetter*>(&c_)) {
      s->set_video_keyframe_requester(std::move(request));
      // Shared by all copies of the returned function, so the requester is cleared once at most,
      // and a late second call cannot remove one that was set since.
      auto once = std::make_shared<std::once_flag>();
      return
          [s, once] { std::call_once(*once, [s] { s->set_video_keyframe_requester(nullptr); }); };
    }
    return [] {};
  }
  void set_video_keyframe_requester(std::function<void()> request) override {
    ignore_result(bind_video_keyframe_requester(std::move(request)),
                  "a channel that cannot take the requester has no keyframes to ask for");
  }

  Queue<SecretBytes> in{kMuxQueue};

 private:
  screenvideo::Channel& c_;
};

// What the send function needs after the session has returned.
struct Shared {
  // Atomic because the stream's active callback sets it while the reader and callers of send look
  // at it.
  std::atomic<bool> ready{false};
  bool provider = false;
  Context session;
  const SteadyClock* clock = nullptr;  // the stream's
};

}  // namespace

Error run_video_with_custody(const Context& ctx, screenvideo::Channel& c, SessionParams p) {
  // A child session, so a failure in here can end the stream and both tasks without ending the
  // caller's context.
  auto [session, cancel_session] = Context::with_cancel(ctx);
  CancelOnExit cancel_last(cancel_session);
  const bool provider = p.video.provider;

  std::shared_ptr<Owner> owner;
  if (provider) {
    auto o = p.slot ? p.slot->new_for_session(session, p.driver, *p.video.clock)
                    : Owner::new_for_session(session, p.driver, *p.video.clock);
    if (!o) return o.error();
    owner = *o;
  }

  Queue<Error> failure(1);
  std::once_flag failure_once;
  auto record_failure = [&](Error e) {
    std::call_once(failure_once, [&] {
      // Stored before the cancel, so that whoever sees the session end because of it can already
      // find the reason.
      ignore_result(failure.try_push(std::move(e)), "room for the one");
      cancel_session();
    });
  };

  auto shared = std::make_shared<Shared>();
  shared->provider = provider;
  shared->session = session;
  shared->clock = p.video.clock;
  Mux mux(c);

  TaskGroup watcher;
  if (owner) {
    watcher.spawn([&] {
      auto n = owner->close_notices().pop(session);
      // Other notices are passed over: only a guard failure has to end a session that is still
      // running.
      if (n && n->reason == remoteinput::kCloseGuardFailure && !session.done()) {
        record_failure(n->cause.value_or(Error(kErrGuardFailed)));
      }
    });
  }
  TaskGroup reader;
  reader.spawn([&] {
    for (;;) {
      auto m = c.incoming().pop(session);
      if (!m) break;
      // Looked up afresh for each message. Input that comes before the stream is active, or to a
      // side that is not the provider, fails the session.
      auto step = read_message(m->view(), provider && shared->ready.load());
      if (!step) {
        record_failure(step.error());
        break;
      }
      if (*step) {
        // The owner exists here, because read_message returns an event only for a provider.
        if (auto a = owner->apply(**step); !a) {
          record_failure(a.error());
          break;
        }
        continue;
      }
      if (!mux.in.push(session, std::move(*m))) break;
    }
    // Done however the loop ended, so that the stream learns that no more messages will come.
    mux.in.close();
  });

  SendFunction send = [shared, &c](const remoteinput::Event& e) -> Status {
    // Only the side that is not the provider sends input, and only while its stream is active.
    if (shared->provider || !shared->ready.load() || shared->session.done()) {
      return fail(kErrNotActive);
    }
    // Derived from the session, so the send is limited by the session's end as well as by one
    // second on the stream's clock.
    auto [limit, cancel] = Context::with_timeout(shared->session, kSendLimit, *shared->clock);
    CancelOnExit end(cancel);
    const Bytes m = encode_input_message(e);
    return c.send(limit, m);
  };

  screenvideo::RunParams video = p.video;
  video.remote = true;
  video.active = [&] {
    // Set before the callback, so that an event sent from inside it is not refused as inactive.
    shared->ready.store(true);
    if (p.active) p.active(send);
  };
  Error result = screenvideo::run(session, mux, video);
  shared->ready.store(false);
  std::optional<Error> recorded;
  if (auto f = failure.try_pop()) recorded = std::move(*f);

  std::optional<remoteinput::CloseNotice> guard;
  if (owner) {
    // Asks the owner directly, as the watcher may not have taken the notice yet when the stream
    // returns.
    guard = owner->latest_close_notice();
    if (guard && guard->reason != remoteinput::kCloseGuardFailure) guard.reset();
  }
  if (guard) {
    Error cause = guard->cause.value_or(Error(kErrGuardFailed));
    // A guard failure or a recorded one replaces the stream's own result, which may be no more
    // than the cancel it caused.
    result = recorded ? Error::join({*recorded, cause}) : cause;
  } else if (recorded) {
    result = *recorded;
  }

  // Ends the waits of both tasks, which the joins need in order to return.
  cancel_session();
  reader.join();
  watcher.join();
  if (owner) {
    if (auto f = owner->finalize(); !f) {
      // A failed release is added to the result instead of replacing it, so the reason the session
      // ended is kept.
      result = Error::join({result, Error(kErrInputRelease), f.error()});
    }
  }
  return result;
}

}  // namespace cadrem::remotesession
