/*
 * Receives video from PipeWire nodes on a thread loop of its own and keeps a copy of the newest
 * frame for each node. connect() builds the loop, context, core and streams; PipeWire then calls
 * on_param_changed with the agreed format and on_process with buffers. Both write into a Stream
 * under its mutex, and frame() waits on the condition variable there until a first frame or an end
 * code appears. Calls into PipeWire from other threads need the loop's lock while the loop runs.
 */
#include "platform/wayland/stream_reader.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/secret_bytes.h"
#include "platform/display/display.h"

namespace cadrem::platform {
namespace {

// pw_init runs once per process, however many readers are connected and from whichever threads.
std::once_flag pw_once;

// Covers the formats offered in connect(); BGRx, like anything unknown, takes the default.
PixelOrder order_of(uint32_t spa_format) {
  switch (spa_format) {
    case SPA_VIDEO_FORMAT_BGRA:
      return PixelOrder::kBgra;
    case SPA_VIDEO_FORMAT_RGBx:
      return PixelOrder::kRgbx;
    case SPA_VIDEO_FORMAT_RGBA:
      return PixelOrder::kRgba;
    default:
      return PixelOrder::kBgrx;
  }
}

}  // namespace

// PipeWire holds this object's address as callback data, so it lives behind a unique_ptr and stays
// put when the vector of streams grows.
struct StreamReader::Stream {
  pw_stream* pw = nullptr;
  spa_hook listener{};
  // Written on the PipeWire thread, read by frame().
  std::mutex mu;
  std::condition_variable cv;
  int64_t width = 0;
  int64_t height = 0;
  uint32_t format = SPA_VIDEO_FORMAT_UNKNOWN;
  RawFrame latest;
  uint64_t seq = 0;
  std::string ended;  // the code frame() fails with once the session is gone
};

struct StreamReader::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* ctx = nullptr;
  pw_core* core = nullptr;
  std::vector<std::unique_ptr<Stream>> streams;
};

namespace {

using Stream = StreamReader::Stream;

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* s = static_cast<Stream*>(data);
  // A null param means the format was cleared; the last known size and format are then kept.
  if (!param || id != SPA_PARAM_Format) return;
  uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
  if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  {
    // Held for these three fields only and released before PipeWire is called below.
    std::lock_guard lock(s->mu);
    s->width = info.size.width;
    s->height = info.size.height;
    s->format = info.format;
  }
  // Shared memory only: without a GPU there is no DMA buffer to import.
  uint8_t buf[256];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, buf, sizeof buf);
  spa_pod_frame f{};
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_add(&b, SPA_PARAM_BUFFERS_dataType,
                      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)), 0);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f))};
  pw_stream_update_params(s->pw, params, 1);
}

void on_process(void* data) {
  auto* s = static_cast<Stream*>(data);
  pw_buffer* last = nullptr;
  // Only the newest buffer matters; older ones go straight back.
  while (pw_buffer* b = pw_stream_dequeue_buffer(s->pw)) {
    // With three buffers waiting, the first two go back here and the third is left in last.
    if (last) pw_stream_queue_buffer(s->pw, last);
    last = b;
  }
  if (!last) return;
  spa_buffer* buf = last->buffer;
  // The data pointer is null when a buffer has no mapped memory; such a buffer is skipped but
  // still returned below.
  if (buf->n_datas >= 1 && buf->datas[0].data && buf->datas[0].chunk) {
    const spa_data& d = buf->datas[0];
    const spa_chunk& c = *d.chunk;
    std::lock_guard lock(s->mu);
    // Without a stride of its own the row is taken as packed, four bytes a pixel: 1280 pixels give
    // 5120 bytes.
    const int64_t stride = c.stride > 0 ? c.stride : s->width * 4;
    // Clamped so that the unsigned subtraction below cannot wrap: with maxsize 4096 and offset
    // 5000 it leaves 0 bytes and not a huge number.
    const uint32_t offset = std::min(c.offset, d.maxsize);
    if ((c.flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 && c.size > 0 &&
        copy_frame(static_cast<const uint8_t*>(d.data) + offset, d.maxsize - offset, s->width,
                   s->height, stride, order_of(s->format), s->latest)) {
      // Rises only for a frame that was really copied. A corrupted or empty chunk leaves the
      // number alone and wakes nobody.
      s->latest.seq = ++s->seq;
      s->cv.notify_all();
    }
  }
  // Reached on the skipped paths too, since a buffer that is not returned is lost to the producer.
  pw_stream_queue_buffer(s->pw, last);
}

// Listeners keep a pointer to this table, so it has static lifetime. Events left null are not
// delivered.
const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.param_changed = on_param_changed;
  e.process = on_process;
  return e;
}();

}  // namespace

// Takes over fd whatever the outcome; a negative one means the default daemon. Streams are made in
// the order of nodes, so index i in the other methods stands for nodes[i].
Result<std::unique_ptr<StreamReader>> StreamReader::connect(int fd,
                                                            const std::vector<uint32_t>& nodes) {
  std::call_once(pw_once, [] { pw_init(nullptr, nullptr); });
  std::unique_ptr<StreamReader> r(new StreamReader());
  r->impl_ = std::make_unique<Impl>();
  Impl& im = *r->impl_;
  auto give_up = [&](std::string what) {
    if (fd >= 0) ::close(fd);
    return fail(kDisplayUnavailable, std::move(what));
  };
  im.loop = pw_thread_loop_new("cadrem-cast", nullptr);
  if (!im.loop) return give_up("PipeWire thread loop");
  im.ctx = pw_context_new(pw_thread_loop_get_loop(im.loop), nullptr, 0);
  if (!im.ctx) return give_up("PipeWire context");
  if (pw_thread_loop_start(im.loop) < 0) return give_up("PipeWire thread");
  // The loop's thread is already running, so objects on it may be touched only under this lock.
  pw_thread_loop_lock(im.loop);
  auto setup = [&]() -> Status {
    // pw_context_connect_fd owns the descriptor from here, whatever it returns.
    im.core = fd >= 0 ? pw_context_connect_fd(im.ctx, fd, nullptr, 0)
                      : pw_context_connect(im.ctx, nullptr, 0);
    // Prevents a second close in the failure path, where the number might by then belong to
    // another open file.
    fd = -1;
    if (!im.core) return fail(kDisplayUnavailable, "no PipeWire daemon answers");
    for (uint32_t node : nodes) {
      auto st = std::make_unique<Stream>();
      st->pw = pw_stream_new(im.core, "cadrem-capture",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                               "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
      if (!st->pw) return fail(kDisplayUnavailable, "PipeWire stream");
      pw_stream_add_listener(st->pw, &st->listener, &kStreamEvents, st.get());
      Stream* raw = st.get();
      // Stored before it is connected, so that a failure below leaves it to the destructor. st is
      // empty afterwards, hence raw.
      im.streams.push_back(std::move(st));
      uint8_t buf[1024];
      spa_pod_builder b{};
      spa_pod_builder_init(&b, buf, sizeof buf);
      spa_pod_frame f{};
      spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
      // The choice has five values because the first is the default and is repeated among the four
      // alternatives. No size is given, so the producer decides it.
      spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                          SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                          SPA_FORMAT_VIDEO_format,
                          SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                                 SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                                                 SPA_VIDEO_FORMAT_RGBA),
                          0);
      const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f))};
      // MAP_BUFFERS has PipeWire map the shared memory, which gives on_process its data pointer.
      if (pw_stream_connect(
              raw->pw, PW_DIRECTION_INPUT, node,
              pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
              1) < 0) {
        return fail(kDisplayUnavailable, "PipeWire stream connect");
      }
    }
    return ok();
  };
  Status connected = setup();
  // Unlocked before any return: on failure the destructor stops the loop, and that waits for a
  // thread which may need this lock.
  pw_thread_loop_unlock(im.loop);
  if (!connected) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(connected.error());  // the destructor stops what was made
  }
  return r;
}

// Stopping the loop first joins its thread, so no callback runs during the rest and no loop lock
// is needed. Then each object goes before the one it was made from: streams, core, context, loop.
StreamReader::~StreamReader() {
  if (!impl_) return;
  Impl& im = *impl_;
  if (im.loop) pw_thread_loop_stop(im.loop);
  for (auto& st : im.streams) {
    if (st->pw) pw_stream_destroy(st->pw);
    std::lock_guard lock(st->mu);
    // The last frame is a picture of the user's screen, so it is wiped before its memory is
    // released.
    secure_wipe(st->latest.data);
  }
  if (im.core) pw_core_disconnect(im.core);
  if (im.ctx) pw_context_destroy(im.ctx);
  if (im.loop) pw_thread_loop_destroy(im.loop);
}

size_t StreamReader::count() const { return impl_->streams.size(); }

// Touches no PipeWire object, so it needs no loop lock and can run on a signal handler's thread.
// The first code stays, and waiting frame() calls wake at once.
void StreamReader::ended(std::string_view code) {
  for (auto& s : impl_->streams) {
    std::lock_guard lock(s->mu);
    if (s->ended.empty()) s->ended = std::string(code);
    s->cv.notify_all();
  }
}

// Once a frame exists it returns without waiting, so two calls may give the same picture with the
// same seq. An end code wins over a stored frame, and a wait that runs out gives
// kDisplayRequestFailed.
Result<RawFrame> StreamReader::frame(size_t i, std::chrono::milliseconds first_wait) {
  if (i >= impl_->streams.size()) return fail(kDisplayUnavailable, "no such stream");
  Stream& st = *impl_->streams[i];
  std::unique_lock lock(st.mu);
  st.cv.wait_for(lock, first_wait, [&] { return st.seq > 0 || !st.ended.empty(); });
  if (!st.ended.empty()) return fail(st.ended);
  if (st.seq == 0) return fail(kDisplayRequestFailed, "no frame from the compositor yet");
  // Copied while the lock is held, because on_process writes the next frame into the same latest.
  RawFrame copy;
  copy.width = st.latest.width;
  copy.height = st.latest.height;
  copy.stride = st.latest.stride;
  copy.order = st.latest.order;
  copy.seq = st.latest.seq;
  copy.data = st.latest.data;
  return copy;
}

// Gives {0, 0} for an unknown index and also before the format is agreed, so callers have to treat
// zero as "not known yet".
std::pair<int64_t, int64_t> StreamReader::size(size_t i) {
  if (i >= impl_->streams.size()) return {0, 0};
  Stream& st = *impl_->streams[i];
  std::lock_guard lock(st.mu);
  return {st.width, st.height};
}

// Counts the frames stored so far, not the buffers received: skipped and overtaken ones are
// missing from it.
uint64_t StreamReader::frames(size_t i) {
  if (i >= impl_->streams.size()) return 0;
  Stream& st = *impl_->streams[i];
  std::lock_guard lock(st.mu);
  return st.seq;
}

}  // namespace cadrem::platform
