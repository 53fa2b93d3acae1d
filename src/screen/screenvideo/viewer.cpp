/*
 * Drives the viewer's half of a screen stream as one loop over the messages of a channel. Idle
 * messages merely restart the receive limit, statistics are decoded, checked and partly
 * overwritten with local values, and frame chunks are joined until the announced total is reached.
 * A complete frame then passes the check for its codec, goes to the frame callback and is
 * acknowledged, in that order. The size and codec of the last accepted frame decide whether the
 * next one must be a key frame and how long the viewer waits for it. The first thing that breaks a
 * rule ends the loop, and its error is the return value.
 */
#include "screen/screenvideo/viewer.h"

#include "screen/hdrvideo/hdrvideo.h"
#include "screen/screenvideo/avc.h"
#include "screen/screenvideo/image_header.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo {
namespace {

Status check_vp8(const Frame& f, bool fresh) {
  // RFC 6386 9.1: bit 0 of the frame tag is 0 on a key frame.
  const Bytes& d = f.data;
  // The frame tag takes three bytes; this test also makes the read of d[0] below valid.
  if (d.size() < 3) return fail(kErrProtocol);
  if (f.key != ((d[0] & 1) == 0)) return fail(kErrProtocol);
  if (fresh && !f.key) return fail(kErrProtocol);
  if (!f.key) return ok();
  if (d.size() < 10 || d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return fail(kErrProtocol);
  // The sizes are little-endian with the two top bits used for scaling, so the mask keeps 14 bits:
  // 0x40 0x00 gives 64.
  int width = (d[6] | (d[7] << 8)) & 0x3FFF;
  int height = (d[8] | (d[9] << 8)) & 0x3FFF;
  if (width != f.width || height != f.height) return fail(kErrProtocol);
  return ok();
}

Status check_stats(const Stats& s) {
  if (!s.options.validate()) return fail(kErrProtocol);
  if (s.requested_options && !s.requested_options->validate()) return fail(kErrProtocol);
  if (!(s.fps >= 0 && s.fps <= 1000)) return fail(kErrProtocol);
  if (s.mbps < 0 || s.rtt_ms < 0 || s.jitter_ms < 0) return fail(kErrProtocol);
  // The negated range also refuses a NaN, for which both comparisons are false.
  if (!(s.scale > 0 && s.scale <= 1)) return fail(kErrProtocol);
  return ok();
}

// The frame being reassembled; its buffer is sized once from the first chunk.
struct Assembly {
  bool active = false;
  Chunk first;
  Bytes data;
};

}  // namespace

Status check_frame(Channel& c, const Frame& f, bool fresh) {
  switch (f.codec) {
    case kCodecRaw:
      // Four bytes a pixel, multiplied as size_t: 4 x 2 needs exactly 32 bytes.
      if (!f.key || f.data.size() != static_cast<size_t>(f.width) * f.height * 4)
        return fail(kErrProtocol);
      return ok();
    case kCodecVP8:
      return check_vp8(f, fresh);
    case kCodecH264:
      if (fresh && !f.key) return fail(kErrProtocol);
      return validate_avc(f);
    case kCodecHEVC: {
      auto* hdr = dynamic_cast<HdrReceiveReadyCapability*>(&c);
      if (hdr == nullptr || !hdr->hdr_receive_ready()) return fail(kErrHdrReceiverUnsupported);
      if (fresh && !f.key) return fail(kErrProtocol);
      CADREM_TRY(hdrvideo::validate(f.data, f.width, f.height, f.key));
      return ok();
    }
    case kCodecJPEG: {
      const Bytes& d = f.data;
      if (!f.key || d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8 || d[d.size() - 2] != 0xFF ||
          d[d.size() - 1] != 0xD9)
        return fail(kErrProtocol);
      auto size = jpeg_size(d);
      if (!size || size->first != f.width || size->second != f.height) return fail(kErrProtocol);
      return ok();
    }
    case kCodecPNG: {
      if (!f.key || f.data.size() < 24) return fail(kErrProtocol);
      auto size = png_size(f.data);
      if (!size || size->first != f.width || size->second != f.height) return fail(kErrProtocol);
      return ok();
    }
    default:
      return fail(kErrProtocol);
  }
}

Error view_with_stats(const Context& ctx, Channel& c, const ViewerParams& p) {
  const SteadyClock& clock = *p.clock;
  const Clock& wall = *p.wall;
  uint32_t expected = p.first_sequence;
  bool accepted_any = false;
  int last_width = 0, last_height = 0;
  uint8_t last_codec = 0;
  Assembly frame;

  while (true) {
    // The range test relies on the VP8, H.264 and HEVC codes being adjacent. A stream that starts
    // at a sequence other than 1 gets the still limit before its first frame, because last_codec
    // is still 0.
    auto limit = expected == 1                                           ? kFirstFrameLimit
                 : (last_codec >= kCodecVP8 && last_codec <= kCodecHEVC) ? kEncodedFrameLimit
                                                                         : kStillFrameLimit;
    auto got = recv_until(ctx, c, clock, clock.now() + limit);
    if (!got) return got.error();
    const Bytes& m = *got;

    if (as_chars(m) == kTagIdle) {
      if (frame.active) return Error(kErrProtocol);
      continue;
    }
    if (has_tag(m, kTagStats)) {
      if (frame.active || m.size() > kMaxStatsMessageBytes) return Error(kErrProtocol);
      auto stats = unmarshal_stats(ByteView(m).subspan(kTagStats.size()));
      if (!stats || !check_stats(*stats)) return Error(kErrProtocol);
      stats->sampled_at =
          std::chrono::duration_cast<std::chrono::milliseconds>(wall.now().time_since_epoch())
              .count();
      stats->gpu.reset();
      stats->delivery.reset();
      stats->terminal = false;
      if (p.stats) p.stats(*stats);
      continue;
    }
    if (!has_tag(m, kTagFrame)) return Error(kErrProtocol);

    auto chunk = parse_chunk(m);
    // Each chunk carries the sequence of its frame, so a chunk of the next frame cannot slip into
    // an unfinished one.
    if (!chunk || chunk->sequence != expected) return Error(kErrProtocol);
    if (!frame.active) {
      if (chunk->offset != 0) return Error(kErrProtocol);
      frame.active = true;
      frame.first = *chunk;
      frame.data.clear();
      frame.data.reserve(chunk->total);  // bounded by parse_chunk
    } else {
      const Chunk& f = frame.first;
      // The offset must equal the bytes gathered so far, which rules out gaps, overlaps and
      // repeated chunks.
      if (chunk->total != f.total || chunk->width != f.width || chunk->height != f.height ||
          chunk->codec != f.codec || chunk->key != f.key || chunk->offset != frame.data.size())
        return Error(kErrProtocol);
    }
    frame.data.insert(frame.data.end(), chunk->piece.begin(), chunk->piece.end());
    if (frame.data.size() < frame.first.total) continue;

    Frame f;
    f.data = std::move(frame.data);
    f.width = frame.first.width;
    f.height = frame.first.height;
    f.key = frame.first.key;
    f.codec = frame.first.codec;
    f.sequence = expected;
    // Resets `active`, so the next chunk starts a new frame; the fields of `first` are copied out
    // before this.
    frame = Assembly{};
    bool fresh =
        !accepted_any || f.width != last_width || f.height != last_height || f.codec != last_codec;
    if (auto checked = check_frame(c, f, fresh); !checked) return checked.error();

    if (p.frame) p.frame(f);
    accepted_any = true;
    last_width = f.width;
    last_height = f.height;
    last_codec = f.codec;

    // The acknowledgement follows the callback, so a slow callback delays it.
    if (auto sent = send_control(ctx, c, ack_message(expected), clock); !sent) return sent.error();
    // After 0xFFFFFFFF the counter wraps to 0 and the stream ends, with that last frame already
    // delivered and acknowledged.
    if (++expected == 0) return Error(kErrProtocol);
  }
}

}  // namespace cadrem::screenvideo
