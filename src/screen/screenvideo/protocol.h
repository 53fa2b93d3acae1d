// The screen video stream's wire protocol: hello, frame chunks, acknowledgements, receiver
// reports, key-frame requests, idle, statistics and end messages. Integers are big-endian; every
// message is one whole channel message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "screen/screenvideo/channel.h"
#include "screen/screenvideo/options.h"

namespace cadrem::screenvideo {

// Errors that leave the stream and that callers compare against.
inline constexpr std::string_view kErrStopped = "SCREEN_SHARING_STOPPED";  // the peer's "CSE1"
inline constexpr std::string_view kErrPeerFailed = "SCREEN_PEER_FAILED";   // the peer's "CSF1"
inline constexpr std::string_view kErrProtocol = "SCREEN_VIDEO_PROTOCOL_INVALID";
inline constexpr std::string_view kErrPeerClosed = "SCREEN_PEER_CLOSED";
inline constexpr std::string_view kErrApprovalTimeout = "SCREEN_PEER_APPROVAL_TIMEOUT";
inline constexpr std::string_view kErrVersionMismatch = "SCREEN_VIDEO_VERSION_MISMATCH";
inline constexpr std::string_view kErrHdrReceiverUnsupported = "HDR_RECEIVER_UNSUPPORTED";

inline constexpr std::string_view kScreenLabel = "cadrem.desktop.screen.video.v4/";
inline constexpr std::string_view kRemoteLabel = "cadrem.desktop.remote.video.v4/";

inline constexpr std::string_view kTagFrame = "CVF2";
inline constexpr std::string_view kTagAck = "CVA2";
inline constexpr std::string_view kTagReport = "CVR4";
inline constexpr std::string_view kTagKeyframe = "CVK3";
inline constexpr std::string_view kTagIdle = "CVI3";
inline constexpr std::string_view kTagStats = "CVS2";
inline constexpr std::string_view kStoppedMessage = "CSE1";
inline constexpr std::string_view kFailedMessage = "CSF1";

// Whether a channel message begins with the four-byte tag.
inline bool has_tag(ByteView m, std::string_view tag) {
  return m.size() >= tag.size() && as_chars(m.first(tag.size())) == tag;
}

inline constexpr size_t kFrameHeaderBytes = 16;
inline constexpr size_t kChunkHeaderBytes = 24;
inline constexpr size_t kMaxPieceBytes = 8192;
inline constexpr size_t kMaxChunkBytes = kChunkHeaderBytes + kMaxPieceBytes;  // 8,216
inline constexpr uint32_t kMaxFrameBytes = 33'177'600;                        // 3840 x 2160 x 4
inline constexpr int kMaxSide = 7680;
inline constexpr int64_t kMaxPixels = 8'294'400;  // 3840 x 2160
inline constexpr uint8_t kMaxCodec = 5;
inline constexpr uint32_t kMaxReportPending = 128;
inline constexpr uint32_t kMaxReportDelayMS = 2000;
inline constexpr size_t kMaxStatsMessageBytes = 1024;

enum Codec : uint8_t {
  kCodecRaw = 0,  // RGBA, rows top to bottom, no padding; always a key frame
  kCodecVP8 = 1,
  kCodecH264 = 2,
  kCodecHEVC = 3,  // HEVC Main10, PQ, BT.2020
  kCodecJPEG = 4,  // always a key frame
  kCodecPNG = 5,   // always a key frame
};

// Telemetry of the hardware capture path; defined with that path.
struct GPUCaptureTelemetry;

struct Frame {
  std::shared_ptr<const GPUCaptureTelemetry> gpu;
  std::optional<bool> source_hdr;
  bool warmup = false;
  std::string backend;
  Bytes data;
  int width = 0;
  int height = 0;
  bool key = false;
  uint8_t codec = 0;
  uint32_t sequence = 0;
  double capture_wait_ms = 0, encode_ms = 0, source_interval_ms = 0, convert_ms = 0, driver_ms = 0;
};

struct ReceiverReport {
  uint32_t pending = 0;   // at most 128
  uint32_t delay_ms = 0;  // at most 2000
};

// Local only: never sent.
struct VideoDeliveryTelemetry {
  uint64_t frames_submitted = 0;
  uint64_t frames_send_completed = 0;
  uint64_t frames_send_failed = 0;
  uint64_t payload_bytes_send_completed = 0;
  uint32_t peer_acknowledged_sequence = 0;
};

struct Stats {
  std::shared_ptr<const GPUCaptureTelemetry> gpu;  // local only
  std::optional<VideoDeliveryTelemetry> delivery;  // local only
  bool terminal = false;                           // local only: last record of a provider run
  bool idle = false;
  bool hdr_control = false;
  bool hdr_ready = false;
  std::optional<bool> source_hdr;
  std::optional<Options> requested_options;
  bool receiver_feedback = false;
  double paced_fps = 0;
  uint32_t receiver_pending = 0;
  uint32_t receiver_delay_ms = 0;
  double convert_ms = 0, driver_ms = 0, capture_wait_ms = 0, encode_ms = 0, source_interval_ms = 0;
  double rtt_ms = 0;
  double fps = 0;  // "actualFPS"
  double mbps = 0;
  double work_ms = 0;
  double scale = 0;
  double jitter_ms = 0;
  int64_t sampled_at = 0;  // Unix milliseconds
  Options options;
  std::string backend;
};

// The hello text for a label and role.
std::string hello(bool remote, bool provider);

// The 16-byte frame header (tag, sequence, width, height, codec, key flag, two zero bytes)
// followed by the whole frame data: the local video record.
Bytes binary(const Frame& f);

// Exactly 12 bytes: "CVR4", pending (at most 128), delay in ms (at most 2000).
std::optional<ReceiverReport> parse_receiver_report(ByteView message);
Bytes receiver_report_message(const ReceiverReport& r);
Bytes ack_message(uint32_t sequence);

// "CVS2" and the compact JSON of the record without its local-only fields.
Bytes stats_message(const Stats& s);
std::string marshal_wire_stats(const Stats& s);
// Reads a statistics record; members it does not know are skipped.
Result<Stats> unmarshal_stats(ByteView json);

// One "CVF2" chunk as it stands on the wire; the checks that need no stream state are done.
struct Chunk {
  uint32_t sequence = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t codec = 0;
  bool key = false;
  uint32_t total = 0;
  uint32_t offset = 0;
  ByteView piece;
};
Result<Chunk> parse_chunk(ByteView message);

// The hello exchange: own hello within 5 s, the peer's within 300 s (on `clock`).
Status negotiate(const Context& ctx, Channel& c, bool provider, bool remote,
                 const SteadyClock& clock);

// The next message, with the end messages and a closed channel turned into errors. With a limit,
// a message that does not come in time gives "context deadline exceeded".
Result<Bytes> recv(const Context& ctx, Channel& c);
Result<Bytes> recv_until(const Context& ctx, Channel& c, const SteadyClock& clock,
                         SteadyTime until);

// Send with a limit of 3 s.
Status send_control(const Context& ctx, Channel& c, ByteView message, const SteadyClock& clock);
// Sends one frame as chunks of at most 8,192 data bytes each.
Status send_frame(const Context& ctx, Channel& c, const Frame& f);

}  // namespace cadrem::screenvideo
