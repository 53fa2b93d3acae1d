// The provider loop. One long function on purpose: its steps share the loop's state and follow
// one another as one pass; the tasks it starts are small and live beside it.
#include "screen/screenvideo/provider.h"

#include <atomic>
#include <optional>

#include "core/ignore.h"
#include "core/secret_bytes.h"
#include "core/task_group.h"
#include "screen/screenvideo/auto_quality.h"
#include "screen/screenvideo/epochs.h"
#include "screen/screenvideo/flow_control.h"
#include "screen/screenvideo/frame_sender.h"
#include "screen/screenvideo/gpu_reader.h"
#include "screen/screenvideo/i420.h"
#include "screen/screenvideo/terminal.h"
#include "screen/screenvideo/viewer.h"
#include "screen/screenvideo/vp8_encoder.h"

namespace cadrem::screenvideo {
namespace {

using std::chrono::nanoseconds;

// The shortest time between two statistics records; a window ends with the first pass that finds
// it this old.
constexpr auto kStatsWindow = std::chrono::seconds(1);
// How long the flight window may stay full before the peer counts as stalled: 10 s for still
// pictures, 3 s for encoded video.
constexpr auto kStillStall = std::chrono::seconds(10);
constexpr auto kEncodedStall = std::chrono::seconds(3);
// How often the idle capture task looks whether the hardware path has been left.
constexpr auto kHardwareLook = std::chrono::milliseconds(20);
constexpr auto kCaptureLook = std::chrono::seconds(1);

bool raw_or_terminal(const std::string& c) { return c == "direct" || is_terminal_compression(c); }
bool encoded(const std::string& c) { return c == "light" || c == "extreme"; }
bool still_codec(uint8_t c) { return c == kCodecRaw || c == kCodecJPEG || c == kCodecPNG; }

int64_t unix_ms(const Clock& wall) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall.now().time_since_epoch())
      .count();
}

double ms(nanoseconds d) { return double(d.count()) / 1e6; }

// A captured frame whose pixels are wiped whenever it is dropped, wherever that happens. For
// the VP8 encoder the capture task also converts it to I420 (empty otherwise): done there, the
// conversion overlaps the encoding of the frame before.
struct Captured {
  // The pixels lie in the member named jpeg, but they are RGBA: the conversion expects width x
  // height x 4 bytes.
  desktopcapture::Frame f;
  Bytes i420;
  explicit Captured(desktopcapture::Frame frame) : f(std::move(frame)) {}
  Captured(Captured&&) = default;
  // Wipes its own pixels first, since the moves below would otherwise let go of the old buffers
  // unwiped.
  Captured& operator=(Captured&& o) noexcept {
    wipe();
    f = std::move(o.f);
    i420 = std::move(o.i420);
    return *this;
  }
  ~Captured() { wipe(); }
  void wipe() {
    secure_wipe(f.jpeg);
    secure_wipe(i420);
  }
};

// Registers the key-frame function with the channel and undoes it on every way out.
class KeyframeRegistration {
 public:
  // Prefers the binding, which returns its own undo function, over the plain setter, which is
  // undone by setting an empty function. A channel that offers neither is left alone, and release
  // then does nothing.
  KeyframeRegistration(Channel& c, std::function<void()> request) {
    if (auto* binding = dynamic_cast<KeyframeRequesterBinding*>(&c)) {
      release_ = binding->bind_video_keyframe_requester(std::move(request));
    } else if (auto* setter = dynamic_cast<KeyframeRequesterSetter*>(&c)) {
      setter->set_video_keyframe_requester(std::move(request));
      setter_ = setter;
    }
  }
  ~KeyframeRegistration() { release(); }
  // Can be called twice: each way of undoing is cleared after use, so the destructor does nothing
  // after an explicit release.
  void release() {
    if (release_) release_();
    release_ = nullptr;
    if (setter_) setter_->set_video_keyframe_requester({});
    setter_ = nullptr;
  }
  KeyframeRegistration(const KeyframeRegistration&) = delete;
  KeyframeRegistration& operator=(const KeyframeRegistration&) = delete;

 private:
  std::function<void()> release_;
  KeyframeRequesterSetter* setter_ = nullptr;
};

// Returns the first failure, before any task starts. The VP8 program is looked for only when
// encoded video is asked for and there is no hardware function; with one, a missing program comes
// to light only if the run falls back to the encoder.
Status start_checks(const RunParams& p, const CaptureFunctions& f) {
  if (!desktopcapture::valid_source(p.source)) return fail(kErrProtocol);
  const Options o = p.options ? p.options() : default_options();
  CADREM_TRY(o.validate());
  if (encoded(o.compression) && !f.accelerated) CADREM_TRY(vp8_executable());
  return ok();
}

// Everything one provider run holds.
struct Provider {
  Provider(const Context& parent_ctx, Channel& channel, const RunParams& params,
           const CaptureFunctions& functions, RequestEpochState& e, EffectiveOptions& options,
           const SteadyClock& steady, const Clock& wall_clock, SteadyTime started,
           std::function<void(const Stats&)> publisher)
      : parent(parent_ctx),
        c(channel),
        p(params),
        f(functions),
        epochs(e),
        eff(options),
        clock(steady),
        wall(wall_clock),
        start(started),
        publish(std::move(publisher)) {}

  // The references are borrowed and must outlive the run; run_ready_with_epoch keeps what it
  // creates on its stack until run returns.
  const Context& parent;
  Channel& c;
  const RunParams& p;
  const CaptureFunctions& f;
  RequestEpochState& epochs;
  EffectiveOptions& eff;
  const SteadyClock& clock;
  const Clock& wall;
  SteadyTime start;
  std::function<void(const Stats&)> publish;

  Context ctx;  // the stream's context: ended on every way out
  Canceler cancel;
  TaskGroup tasks;
  // Shared by the loop, which records what was sent, and the reader, which applies
  // acknowledgements and reports to it.
  FlowState flow;
  // One place and try_push keep the first error; the same holds for capture_error.
  Queue<Error> reader_error{1};
  Event reader_done;
  // Chooses who captures: while true, the loop calls the accelerated function and the capture task
  // idles. The loop clears it on a fallback and does not set it again.
  std::atomic<bool> hardware{false};
  Queue<Captured> captured{1};
  Queue<Error> capture_error{1};
  Event capture_done;

  // From here on the state belongs to the loop, except that the capture task reads the scale
  // through shared().
  AutoQuality quality;
  ReceiverPacer pacer;
  std::unique_ptr<CaptureScale> scale;
  std::unique_ptr<Vp8Encoder> encoder;
  // What the current encoder was made for; a frame of another size or with other options needs a
  // new one.
  int encoder_w = 0, encoder_h = 0;
  Options encoder_options;

  int64_t since_start_ns() const { return (clock.now() - start).count(); }

  // Passes each incoming message to ack_step, with the expected sequence starting at 1 like the
  // loop's own numbering. The first failure, be it an end message, a closed channel or a refused
  // message, ends the whole stream.
  void ack_reader() {
    uint32_t expected = 1;
    Error err(kErrProtocol);
    for (;;) {
      auto m = recv(ctx, c);
      if (!m) {
        err = m.error();
        break;
      }
      auto st = ack_step(flow, epochs, *m, expected, clock.now(), since_start_ns());
      if (!st) {
        err = st.error();
        break;
      }
    }
    ignore_result(reader_error.try_push(err), "the first reader error is the one reported");
    // The error is queued before the cancellation, but reader_done is set after it. The loop can
    // therefore wake and see only a cancelled context; finish waits for reader_done and then picks
    // up the real error.
    cancel();
    reader_done.set();
  }

  // Captures at the asked rate on the GDI path and hands over pictures through a queue of one. It
  // stops on the first capture error or when the context ends.
  void capture_task() {
    while (!ctx.done()) {
      if (hardware.load()) {
        ignore_result(clock.sleep_for(ctx, kHardwareLook),
                      "whichever ended the wait, what follows looks at the state again");
        continue;
      }
      // Taken before the capture, so the interval runs from start to start: at 30 fps it is about
      // 33.3 ms, and a capture of 10 ms leaves 23.3 ms of sleep.
      const SteadyTime t0 = clock.now();
      auto b = f.bounds_of(p.source);
      if (!b) {
        ignore_result(capture_error.try_push(b.error()),
                      "the first capture error is the one reported");
        break;
      }
      const Options o = eff();
      auto [w, h] = capture_size(*b, o, scale->shared().load());
      auto fr = f.capture(p.source, w, h);
      if (!fr) {
        ignore_result(capture_error.try_push(fr.error()),
                      "the first capture error is the one reported");
        break;
      }
      Captured keep(std::move(*fr));
      const int fw = int(keep.f.width), fh = int(keep.f.height);
      // The byte count must match the size before converting, as for 1920 x 1080 with 8,294,400
      // bytes. Otherwise i420 stays empty and the loop gives the RGBA pixels to the encoder
      // instead.
      if (encoded(o.compression) && fw > 0 && fh > 0 &&
          keep.f.jpeg.size() == size_t(fw) * size_t(fh) * 4) {
        keep.i420.resize(i420_size(fw, fh));
        rgba_to_i420(keep.f.jpeg, fw, fh, keep.i420.data());
      }
      if (ctx.done()) break;
      // Only the newest capture is kept: the older one goes (wiped) to make room.
      ignore_result(captured.try_pop(),
                    "only the newest capture is kept: the older one goes (wiped) to make room");
      if (!captured.push(ctx, std::move(keep))) break;
      // The lower bound of 1 keeps a zero frame rate from dividing by zero.
      const auto interval = nanoseconds(1'000'000'000 / std::max<int64_t>(o.fps, 1));
      ignore_result(clock.sleep_until(ctx, t0 + interval),
                    "whichever ended the wait, what follows looks at the state again");
    }
    // Closing wakes a loop that waits for a picture. A capture error was queued before this, so
    // the loop finds it once it sees the queue closed.
    captured.close();
    capture_done.set();
  }

  // The reader's error when it has reported one, else the context's.
  Error ended() {
    // The error is put back after the look because finish takes it from the same queue later.
    if (reader_done.is_set()) {
      if (auto e = reader_error.try_pop()) {
        Error r = *e;
        ignore_result(reader_error.try_push(r),
                      "put back for the next look; the queue was just emptied");
        return r;
      }
    }
    if (auto e = ctx.err()) return *e;
    return Error(kContextCanceled);
  }

  Error loop();
  Error run();
};

// Sets up the context, the scale and the hardware flag before it starts the two tasks, since both
// use this state at once. The loop returns through finish, which joins the tasks, so none of them
// outlives this object.
Error Provider::run() {
  auto [sctx, scancel] = Context::with_cancel(parent);
  ctx = sctx;
  cancel = scancel;
  scale = std::make_unique<CaptureScale>(eff(), clock.now());
  hardware = bool(f.accelerated);
  tasks.spawn([this] { ack_reader(); });
  tasks.spawn([this] { capture_task(); });
  Error result = loop();
  return result;
}

// One pass waits for room in flight and for the frame's time, gets a picture, codes it, hands it
// to the sender and then updates statistics and scale. Passes that send no frame use continue and
// leave the sequence as it is, so numbers on the wire have no gaps. Every way out goes through
// finish.
Error Provider::loop() {
  FrameSender sender(ctx, c, tasks, clock);
  // Gives the final record options and a scale even if the stream ends before its first statistics
  // window.
  Stats last_stats;
  last_stats.options = eff();
  last_stats.scale = 1;
  std::optional<Stats> final_stats;

  // Shuts down in a fixed order. Cancelling comes first, or the joins and waits below could block;
  // the sender is joined before the delivery snapshot so that its counts are final.
  auto finish = [&](Error e) -> Error {
    // The stream's context, the sender, the final record.
    cancel();
    sender.join();
    Stats fin = last_stats;
    fin.delivery = sender.delivery_snapshot(flow.acknowledged.load());
    fin.terminal = true;
    // The capture task and what it left behind.
    capture_done.wait();
    // Dropping each popped capture wipes its pixels; the task is over, so nothing new can follow.
    while (captured.try_pop()) {
    }
    // The encoder.
    if (encoder) encoder->close();
    encoder.reset();
    // The acknowledgement reader: its error explains a cancellation.
    reader_done.wait();
    // After the peer's "CSE1" the loop sees just a cancelled context; the reader's error replaces
    // that, and the caller gets SCREEN_SHARING_STOPPED. An error with a cause of its own is kept.
    if (e.is(kContextCanceled) || e.is(kContextDeadlineExceeded)) {
      if (auto re = reader_error.try_pop()) e = *re;
    }
    tasks.join();
    final_stats = fin;
    publish(fin);
    return e;
  };

  uint32_t seq = 1;
  std::optional<uint8_t> last_codec;
  Frame last_frame;  // without its data
  Options last_options = eff();
  SteadyTime window_start = clock.now();
  uint64_t window_frames = 0, window_bytes = 0;
  SteadyTime next_deadline = clock.now();
  ReceiverSample paced_sample;

  auto stats_common = [&](Stats& s, const Options& o) {
    // The floor avoids a division by zero. With 30 frames and 250,000 bytes in one second, this
    // gives 30 fps and 2 Mbit/s.
    const double secs = std::max(1e-9, ms(clock.now() - window_start) / 1000.0);
    s.scale = scale->scale();
    s.sampled_at = unix_ms(wall);
    s.fps = double(window_frames) / secs;
    s.mbps = double(window_bytes) * 8 / secs / 1e6;
    s.rtt_ms = double(flow.rtt.load()) / 1e6;
    s.jitter_ms = double(flow.jitter.load()) / 1e6;
    s.options = o;
    if (auto* vc = dynamic_cast<VideoConfigurationCapability*>(&c)) {
      s.requested_options = vc->video_configuration();
    }
    s.delivery = sender.delivery_snapshot(flow.acknowledged.load());
    if (auto* hr = dynamic_cast<HdrReadyCapability*>(&c)) {
      s.hdr_control = true;
      s.hdr_ready = hr->hdr_ready();
    }
  };
  // Steps 4 to 8 of a statistics step.
  auto emit = [&](const Stats& s) -> Status {
    // Kept before sending, so the final record is based on it even when the send fails. The window
    // restarts only after a successful send.
    last_stats = s;
    publish(s);
    Bytes m = stats_message(s);
    CADREM_TRY(send_control(ctx, c, m, clock));
    window_start = clock.now();
    window_frames = window_bytes = 0;
    return ok();
  };

  for (;;) {
    // A sequence that wrapped to zero ends the stream.
    if (seq == 0) return finish(Error(kErrProtocol));
    // Room in flight.
    const SteadyTime pass_start = clock.now();
    {
      // A still picture is recognised by the options or by the last codec sent, so the longer
      // limit also holds when a raw frame went out under an encoded setting.
      const Options o = eff();
      const bool still = raw_or_terminal(o.compression) || (last_codec && still_codec(*last_codec));
      // Fixed once for the whole wait: wake-ups that free no room do not extend it.
      const SteadyTime stall =
          clock.now() + (still ? nanoseconds(kStillStall) : nanoseconds(kEncodedStall));
      for (;;) {
        Options lo = eff();
        // After a raw frame the limit is worked out as for "direct", whatever compression was
        // asked for.
        if (last_codec == kCodecRaw) lo.compression = "direct";
        const uint32_t limit = flight_limit(lo, flow.rtt.load(), flow.sample(), clock.now());
        // With 12 sent and 10 acknowledged, 2 are in flight, and a limit of 3 lets one more go.
        // The limit is worked out anew on each wake-up, because round trip and receiver report may
        // have changed.
        if (flow.sent.load() - flow.acknowledged.load() < limit) break;
        auto w = clock.wait_until({&ctx, &flow.wake}, stall);
        if (!w) return finish(Error(kErrPeerStalled));
        // Index 0 is the context, the other is the wake queue; no index means that the stall time
        // was reached.
        if (*w == 0) return finish(ended());
        ignore_result(flow.wake.try_pop(), "only drains a wake-up; the state is looked at again");
      }
    }
    // The options in force for this frame.
    const Options o = eff();
    // The options were read again after the wait, which may have taken seconds, so they are
    // checked again as well.
    if (auto st = o.validate(); !st) return finish(st.error());
    // Wait for the frame's time.
    if (auto st = clock.sleep_until(ctx, next_deadline); !st) return finish(ended());
    const SteadyTime work_start = clock.now();
    // The automatic scale and the pacing period.
    scale->pass(o, work_start);
    paced_sample = flow.sample();
    const nanoseconds period = pacer.period(o.fps, paced_sample, work_start);
    // Counting from the last deadline keeps the rhythm even when a pass starts a little late. With
    // a period of 33 ms and a deadline at 100, starting at 110 gives 133; starting at 200 gives
    // 233, so missed frames are not made up in a burst.
    next_deadline += period;
    if (next_deadline < work_start) next_deadline = work_start + period;
    // HDR needs the hardware path.
    if (o.hdr && !hardware.load()) return finish(Error(kErrHdrCaptureUnsupported));

    // The frame.
    Frame frame;
    if (hardware.load()) {
      auto b = f.bounds_of(p.source);
      if (!b) return finish(b.error());
      auto [w, h] = capture_size(*b, o, scale->scale());
      // The epoch stands for a key-frame request and force says whether this frame must meet it. A
      // request that was not met is retained for a later pass, and a key frame completes it.
      auto [epoch, force] = epochs.attempt(o, w, h);
      auto r = f.accelerated(ctx, o, h, force, epoch);
      if (!r && r.error().is(kErrGpuIdle)) {
        if (force) epochs.retain(epoch);
        // Steps I: nothing new.
        if (auto st = sender.wait(); !st) return finish(st.error());
        // The frame under way is waited for first, so that this message does not land among its
        // chunks.
        if (auto st = send_control(ctx, c, as_bytes(kTagIdle), clock); !st)
          return finish(st.error());
        if (clock.now() - window_start >= kStatsWindow) {
          Stats s;
          s.idle = true;
          s.source_hdr = last_frame.source_hdr;
          s.backend = last_frame.backend;
          stats_common(s, last_options);
          if (auto st = emit(s); !st) return finish(st.error());
        }
        continue;
      }
      // An ended context, an invalid source or HDR ends the stream, as the GDI path could not help
      // there. Other failures switch to that path.
      if (!r) {
        if (auto e = ctx.err()) return finish(ended());
        if (r.error().is(kErrSourceInvalid) || o.hdr) return finish(r.error());
        // The hardware path is left for good; the GDI path starts with a key frame.
        hardware = false;
        // Raw and terminal pictures are key frames anyway. For encoded video the request of this
        // attempt is kept, or a new one is made if there was none (epoch 0).
        if (!raw_or_terminal(o.compression)) {
          if (epoch != 0) {
            epochs.retain(epoch);
          } else {
            ignore_result(epochs.ensure_pending(), "a request already pending does as well");
          }
        }
        continue;
      }
      frame = std::move(*r);
      if (force && !frame.key) epochs.retain(epoch);
      if (frame.key) ignore_result(epochs.complete(epoch), "an epoch already complete stays so");
      frame.sequence = seq;
      if (frame.gpu) {
        // The telemetry is shared and const, so the sequence goes into a copy.
        auto copy = std::make_shared<GPUCaptureTelemetry>(*frame.gpu);
        copy->media_sequence = seq;
        frame.gpu = copy;
      }
    } else {
      // In rounds on the stream's clock, so that a test's clock counts the loop as waiting.
      while (!clock.wait_for({&ctx, &captured}, kCaptureLook)) {
      }
      // Nothing to pop means that the wait ended through the context or a closed queue; a capture
      // error, if there is one, is the better reason to report.
      auto fr = captured.try_pop();
      if (!fr) {
        if (ctx.done()) return finish(ended());
        if (captured.closed()) {
          if (auto e = capture_error.try_pop()) return finish(*e);
          return finish(ended());
        }
        continue;
      }
      auto [epoch, force] = epochs.attempt(o, int(fr->f.width), int(fr->f.height));
      frame.codec = kCodecRaw;
      frame.key = true;
      frame.sequence = seq;
      frame.width = int(fr->f.width);
      frame.height = int(fr->f.height);
      // From here on the pixels are outside Captured and its wiping destructor, so the paths below
      // wipe them by hand.
      frame.data = std::move(fr->f.jpeg);
      if (encoded(o.compression)) {
        // A forced key frame is also got by starting a new encoder.
        if (!encoder || force || encoder_w != frame.width || encoder_h != frame.height ||
            !(encoder_options == o)) {
          if (encoder) encoder->close();
          encoder.reset();
          auto e = Vp8Encoder::create(ctx, frame.width, frame.height, o, p.encode_watchdog);
          if (!e) {
            secure_wipe(frame.data.data(), frame.data.size());
            return finish(ctx.done() ? ended() : e.error());
          }
          encoder = std::move(*e);
          encoder_w = frame.width;
          encoder_h = frame.height;
          encoder_options = o;
        }
        const auto t0 = clock.now();
        auto enc = fr->i420.size() == i420_size(frame.width, frame.height)
                       ? encoder->encode_i420(fr->i420, frame.width, frame.height)
                       : encoder->encode(frame.data, frame.width, frame.height);
        secure_wipe(frame.data.data(), frame.data.size());
        // An encoder killed because the stream ended reports the end, not its broken pipe.
        if (!enc) return finish(ctx.done() ? ended() : enc.error());
        if (force && !enc->key) epochs.retain(epoch);
        if (enc->key) ignore_result(epochs.complete(epoch), "an epoch already complete stays so");
        enc->sequence = seq;
        enc->encode_ms = ms(clock.now() - t0);
        frame = std::move(*enc);
      } else {
        // Raw output needs no encoder, and the raw frame, being a key frame, meets a pending
        // request. A later return to encoded video starts a new encoder.
        if (encoder) encoder->close();
        encoder.reset();
        if (force) ignore_result(epochs.complete(epoch), "an epoch already complete stays so");
      }
    }

    // Terminal formats.
    if (o.compression == "terminal" || o.compression == "terminal-lossless") {
      auto t =
          o.compression == "terminal" ? encode_terminal_jpeg(frame) : encode_terminal_png(frame);
      // Comes before the error check, so the raw pixels are wiped on failure too. They are left
      // alone only when the result is itself raw.
      if (frame.codec == kCodecRaw && !(t && t->codec == kCodecRaw)) {
        secure_wipe(frame.data.data(), frame.data.size());
      }
      if (!t) return finish(t.error());
      frame = std::move(*t);
    }

    // Send the record and account for it.
    const nanoseconds work = clock.now() - work_start;
    // The work time was taken before this wait, so it does not include the sending of the previous
    // frame.
    if (auto st = sender.wait(); !st) return finish(st.error());
    // Time and sequence are stored before the frame leaves, because the reader runs in parallel
    // and could otherwise handle the acknowledgement before the flow state knows the frame.
    flow.send_times[seq % kMaxFlight] = since_start_ns();
    flow.sent = seq;
    // The frame is moved into the sender below, so its description and size are taken beforehand.
    Frame meta = frame;
    meta.data.clear();
    const size_t bytes = frame.data.size();
    if (p.frame) p.frame(frame);
    if (auto st = sender.start(ctx, std::move(frame)); !st) return finish(st.error());
    last_codec = meta.codec;
    last_frame = meta;
    last_options = o;
    ++window_frames;
    window_bytes += bytes;

    // The statistics window.
    if (clock.now() - window_start >= kStatsWindow) {
      // Waits for the frame just started, which keeps the record out of its chunks and lets the
      // delivery counts include it.
      if (auto st = sender.wait(); !st) return finish(st.error());
      Stats s;
      s.source_hdr = meta.source_hdr;
      s.convert_ms = meta.convert_ms;
      s.driver_ms = meta.driver_ms;
      s.capture_wait_ms = meta.capture_wait_ms;
      s.encode_ms = meta.encode_ms;
      s.source_interval_ms = meta.source_interval_ms;
      s.work_ms = ms(work);
      s.gpu = meta.gpu;
      stats_common(s, o);
      s.paced_fps = 1e9 / double(period.count());
      // True only while the last report is fresh; the two values below are copied even from an old
      // report.
      s.receiver_feedback =
          paced_sample.updated && clock.now() - *paced_sample.updated < kReportFresh;
      s.receiver_pending = paced_sample.report.pending;
      s.receiver_delay_ms = paced_sample.report.delay_ms;
      s.backend = backend_name(meta.backend, meta.codec, platform::desktop_kind());
      // The new preset takes effect when the options are next read. With automatic quality off,
      // the history is cleared and the preset set back, so switching it on again starts afresh.
      if (eff.caller().automatic) {
        eff.set_preset(quality.observe(s));
      } else {
        quality.reset();
        eff.set_preset(quality_preset(1));
      }
      if (auto st = emit(s); !st) return finish(st.error());
    }

    // The capture scale.
    if (!is_terminal_compression(o.compression)) {
      // The first frame and warm-up frames are left out, so start-up costs do not lower the scale.
      if (seq >= 2 && !meta.warmup) {
        const nanoseconds since_work = clock.now() - work_start;
        // Hardware frames other than VP8 are measured from the start of work, with the capture
        // wait passed along. All others count the whole pass, including the waits for room and for
        // the frame's time.
        const int64_t cost = !meta.backend.empty() && meta.codec != kCodecVP8 && hardware.load()
                                 ? gpu_processing_cost(since_work.count(), meta.capture_wait_ms)
                                 : (clock.now() - pass_start).count();
        scale->sample(cost);
      }
      scale->adjust(o, clock.now());
    }
    // After 4,294,967,295 this wraps to 0, which the next pass catches at its top.
    ++seq;
  }
}

}  // namespace

// A name given by the frame wins over the one derived from the codec. An empty name with VP8 on
// Wayland gives "GDI / VP8 CPU / Wayland".
std::string backend_name(std::string_view frame_backend, int codec, platform::DesktopKind desktop) {
  std::string name = !frame_backend.empty() ? std::string(frame_backend)
                     : codec == kCodecVP8   ? std::string("GDI / VP8 CPU")
                                            : std::string("GDI / RGBA");
  if (desktop == platform::DesktopKind::kWayland) name += " / Wayland";
  return name;
}

// Lossless terminal pictures ignore the scale. Otherwise the scale comes first and the height
// limit is applied to its result: a scaled height of 1080 with a limit of 720 is fitted again by
// 720 / 1080. A limit of 0 means none.
std::pair<int, int> capture_size(const desktopcapture::Bounds& b, const Options& o, double scale) {
  if (o.compression == "terminal-lossless") {
    return fit_terminal_equivalent(int(b.width), int(b.height), int(o.max_height));
  }
  auto [w, h] = fit(int(b.width), int(b.height), scale);
  if (o.max_height > 0 && o.max_height < h) {
    return fit(w, h, double(o.max_height) / double(h));
  }
  return {w, h};
}

// Passes records on with telemetry added, but holds back the terminal one that run publishes, and
// sends its own after the readers are closed. That way the caller gets one terminal record with
// the last telemetry, or none if there was neither a record nor telemetry.
Error with_provider_telemetry(
    const std::function<Error(const std::function<void(const Stats&)>&)>& run,
    const std::function<std::shared_ptr<const GPUCaptureTelemetry>()>& observe,
    const std::function<void()>& close_readers, const std::function<void(const Stats&)>& stats) {
  std::optional<Stats> last;
  auto publish = [&](const Stats& rec) {
    Stats s = rec;
    if (!s.gpu && observe) s.gpu = observe();
    last = s;
    if (!s.terminal && stats) stats(s);
  };
  Error e = run(publish);
  // Closed before the last observation, so that it shows their final state.
  if (close_readers) close_readers();
  auto closing = observe ? observe() : nullptr;
  if (last || closing) {
    Stats t = last.value_or(Stats{});
    t.gpu = closing;
    t.terminal = true;
    if (stats) stats(t);
  }
  return e;
}

// Checks a provider's parameters first, so a refusal comes before the active callback. The same
// registration then serves provider and viewer.
Error run_ready_with_epoch(const Context& ctx, Channel& c, const RunParams& p,
                           const CaptureFunctions& f) {
  if (p.provider) {
    if (auto st = start_checks(p, f); !st) return st.error();
  }
  EffectiveOptions eff(p.options);
  RequestEpochState epochs;
  const SteadyClock& clock = *p.clock;
  const Clock& wall = *p.wall;
  const SteadyTime start = clock.now();
  // The function refers to the local epochs, so it must be undone before they go. Being declared
  // later, the registration is destroyed first. It is made before the active callback, so a
  // request made from there on is not lost.
  KeyframeRegistration registration(c, [&epochs, ctx] {
    if (!ctx.done()) ignore_result(epochs.request(), "a request already pending does as well");
  });
  if (p.active) p.active();
  if (!p.provider) {
    ViewerParams vp(clock, wall);
    vp.frame = p.frame;
    vp.stats = p.stats;
    return view_with_stats(ctx, c, vp);
  }
  Provider pr(ctx, c, p, f, epochs, eff, clock, wall, start, p.stats);
  Error e = pr.run();
  registration.release();
  return e;
}

}  // namespace cadrem::screenvideo
