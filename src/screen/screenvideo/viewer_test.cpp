/*
 * Tests the viewer by playing the provider on the other end of an in-memory channel pair. Harness
 * runs view_with_stats on its own thread with a clock moved by hand, collects what the callbacks
 * receive and keeps the error that ended the run. A test sends frames or raw messages, ends the
 * run with finish or wait_end, and then compares the error text, the delivered frames or
 * statistics and the acknowledgements. The limit tests advance the clock only once the viewer is
 * known to be waiting, which keeps them free of real delays. The last two tests call run itself,
 * with the exchange of hellos in front of the stream.
 */
#include "screen/screenvideo/viewer.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "screen/screenvideo/image_header.h"
#include "screen/screenvideo/memory_channel.h"
#include "screen/screenvideo/run.h"
#include "screen/screenvideo/test_frames.h"

namespace cadrem::screenvideo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::avc_fixture;
using testing::hevc_fixture;
using testing::make_frame;

// Compresses a uniform picture. The library allocates the output because `out` starts as null, so
// it is copied into Bytes and then released with tjFree.
Bytes make_jpeg(int w, int h) {
  std::vector<unsigned char> rgba(static_cast<size_t>(w) * h * 4, 0x80);
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(t, rgba.data(), w, 0, h, TJPF_RGBA, &out, &size, TJSAMP_420, 90, 0), 0);
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(t);
  return jpeg;
}

// Write callback for libpng, which calls it several times for one picture. The io pointer is the
// Bytes object given to png_set_write_fn, and each call appends to it.
void png_append(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// Builds an RGBA PNG in memory. The same row is written h times, since the viewer's check looks at
// the header and the size and not at the pixels.
Bytes make_png(int w, int h) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_append, nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 4, 0x40);
  for (int y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// VP8 frame tag (RFC 6386 9.1); key frames carry the start code and the size.
Bytes make_vp8(bool key, int w, int h) {
  // Bit 0 of the first byte is what tells the two kinds apart: it is set in 0x31, a delta frame,
  // and clear in 0x30, a key frame. A delta frame carries no size, so w and h are ignored for it.
  if (!key) return Bytes{0x31, 0x02, 0x00, 0x11, 0x22};
  return Bytes{0x30,
               0x02,
               0x00,
               0x9D,
               0x01,
               0x2A,
               static_cast<uint8_t>(w & 0xFF),
               static_cast<uint8_t>(w >> 8),
               static_cast<uint8_t>(h & 0xFF),
               static_cast<uint8_t>(h >> 8),
               0x00};
}

// The smallest useful accepted frame: the default 4 x 2 picture is 32 bytes. The tests use it
// wherever the content doesn't matter.
Frame raw(uint32_t seq, int w = 4, int h = 2) {
  return make_frame(seq, kCodecRaw, Bytes(static_cast<size_t>(w) * h * 4, 9), w, h, true);
}

// Puts the statistics tag in front of the text as it is, so malformed JSON can be sent as well.
Bytes stats_json(std::string_view json) {
  ByteWriter w;
  w.text("CVS2").text(json);
  return w.take();
}

// Accepted as it stands. Other tests splice members in after the opening brace or before the
// closing one, so the text must stay a single object with members. The sampledAt of 5 is a value
// the viewer must replace.
constexpr std::string_view kGoodStats =
    R"({"actualFPS":30,"mbps":2.5,"rttMS":4,"jitterMS":1,"scale":1,"sampledAt":5,)"
    R"("options":{"compression":"light","fps":30},"backend":"GDI / RGBA"})";

// The viewer's owner channel: may offer HDR reception and the key-frame binding.
class OwnerChannel final : public Channel,
                           public HdrReceiveReadyCapability,
                           public KeyframeRequesterBinding {
 public:
  // Keeps a reference to the inner channel and doesn't own it, so that channel must outlive the
  // use of this one.
  OwnerChannel(Channel& inner, bool hdr) : inner_(inner), hdr_(hdr) {}
  Queue<SecretBytes>& incoming() override { return inner_.incoming(); }
  Status send(const Context& ctx, ByteView m) override { return inner_.send(ctx, m); }
  Status close() override { return inner_.close(); }
  bool hdr_receive_ready() const override { return hdr_; }
  // Counts the registration and keeps the request for the test to call. The returned function
  // counts the release; it captures `this`, so it must not be called after the channel is gone.
  std::function<void()> bind_video_keyframe_requester(std::function<void()> request) override {
    ++binds;
    requester = std::move(request);
    return [this] { ++releases; };
  }
  // Atomic because they change on the thread that runs the viewer while the test reads them from
  // its own.
  std::atomic<int> binds{0}, releases{0};
  std::function<void()> requester;

 private:
  Channel& inner_;
  bool hdr_;
};

// A viewer on one end of a pair; the test plays the provider on the other.
class Harness {
 public:
  // Filled with designated initializers, as in {.owner = false}, which have to follow the order of
  // the fields.
  struct Setup {
    bool owner = true;  // wrap the channel in OwnerChannel
    bool hdr = false;
    uint32_t first_sequence = 1;
  };
  Harness() : Harness(Setup{}) {}
  // The thread is started last, when the channels and the wrapper exist; the clock, the wall clock
  // and the result vectors are members already constructed before this body runs. With owner false
  // the viewer gets the bare memory channel, which is how a channel without HDR reception is
  // tested.
  explicit Harness(Setup s) {
    auto [p, v] = memory_channel_pair();
    provider_ = p;
    viewer_end_ = v;
    owner_ = std::make_unique<OwnerChannel>(*viewer_end_, s.hdr);
    Channel* c = s.owner ? static_cast<Channel*>(owner_.get()) : viewer_end_.get();
    // first_sequence is copied into the capture because `s` is gone once the constructor returns.
    thread_ = std::thread([this, c, first = s.first_sequence] {
      ViewerParams vp(clock, wall);
      vp.frame = [this](const Frame& f) { frames.push_back(f); };
      vp.stats = [this](const Stats& st) { stats.push_back(st); };
      vp.first_sequence = first;
      // Written on the viewer's thread and read by finish and wait_end only after the join, so it
      // needs no lock.
      result_ = view_with_stats(Context(), *c, vp);
      (void)provider_->close();  // the viewer has ended; its result is what the test reads
    });
  }
  ~Harness() {
    (void)provider_->close();  // teardown: closing an ended channel again changes nothing
    // finish and wait_end have joined already in the usual case; this covers a test that left
    // early through a failed ASSERT. A std::thread destroyed while still joinable would terminate
    // the program.
    if (thread_.joinable()) thread_.join();
  }

  // The status is dropped on purpose: in many cases the viewer has ended by the time a later
  // message is sent, and the test judges the viewer's error instead.
  void send(ByteView m) { (void)provider_->send(Context(), m); }
  void send(std::string_view m) { send(as_bytes(m)); }
  void frame(const Frame& f) { (void)send_frame(Context(), *provider_, f); }

  // Ends the stream from the provider's side (if the viewer has not ended it) and returns why
  // the viewer stopped.
  std::string finish() {
    // Let the viewer take (and acknowledge) everything sent before the channel closes.
    for (int i = 0; i < 20000 && !provider_->ended(); ++i) {
      // An empty queue alone is not enough, because the viewer may still be working on the message
      // it took last. A call blocked on the clock as well shows that it has come back for more.
      // The loop gives up after 20,000 naps of 200 microseconds, about 4 seconds at least.
      if (viewer_end_->incoming().size() == 0 && clock.waiting() > 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    (void)provider_->close();  // the viewer's own result says how the stream ended
    // The join makes the result and the vectors readable here. A second join would throw, so a
    // test calls either finish or wait_end, and once.
    thread_.join();
    return result_->text();
  }
  // The viewer ended by itself (no close from the test).
  std::string wait_end() {
    // Joins without closing the channel first, so a viewer that fails to stop by itself would hang
    // the test.
    thread_.join();
    return result_->text();
  }

  // Drains the provider's queue and returns the acknowledged sequences in order of arrival; a
  // second call finds nothing left. An acknowledgement is 8 bytes, the tag of 4 and the sequence
  // as a 32-bit number.
  std::vector<uint32_t> acks() {
    std::vector<uint32_t> out;
    while (auto m = provider_->incoming().try_pop()) {
      EXPECT_EQ(m->size(), 8u);
      EXPECT_EQ(as_chars(ByteView(*m).first(4)), "CVA2");
      ByteReader r(ByteView(*m).subspan(4));
      out.push_back(*r.u32());
    }
    return out;
  }

  ManualClock clock;
  FakeClock wall{1'700'000'000};
  // Filled on the viewer's thread without a lock. Read these after the join, or while the viewer
  // is known to be blocked on the clock.
  std::vector<Frame> frames;
  std::vector<Stats> stats;
  std::unique_ptr<OwnerChannel> owner_;

 private:
  std::shared_ptr<MemoryChannel> provider_, viewer_end_;
  std::thread thread_;
  std::optional<Error> result_;
};

// Covers a small raw frame, a larger one and a VP8 pair. Frame 3 changes codec and size and so
// must be a key frame; frame 4 may be a delta because both stay the same.
TEST(Viewer, FramesAreAssembledCheckedAndAcknowledged) {
  Harness h;
  h.frame(raw(1));
  Bytes big(9000, 0);
  // The bytes vary with their position, so a lost or displaced piece shows in the comparison
  // below. Their number fits the picture: 45 x 50 x 4 = 9000.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  h.frame(make_frame(2, kCodecRaw, big, 45, 50, true));
  h.frame(make_frame(3, kCodecVP8, make_vp8(true, 64, 48), 64, 48, true));
  h.frame(make_frame(4, kCodecVP8, make_vp8(false, 64, 48), 64, 48, false));
  EXPECT_EQ(h.finish(), kErrPeerClosed);
  ASSERT_EQ(h.frames.size(), 4u);
  EXPECT_EQ(h.frames[1].data, big);
  EXPECT_EQ(h.frames[1].sequence, 2u);
  EXPECT_EQ(h.frames[1].width, 45);
  EXPECT_TRUE(h.frames[1].backend.empty());
  EXPECT_FALSE(h.frames[3].key);
  EXPECT_EQ(h.acks(), (std::vector<uint32_t>{1, 2, 3, 4}));
}

// Walks through the compressed codecs in one stream. Each change of codec starts with a key frame,
// as the viewer demands, and frame 7 does so again because the PNG before it counts as a change.
// HDR reception is switched on for frames 3 and 4.
TEST(Viewer, RealEncodedAndImageFrames) {
  Harness h({.owner = true, .hdr = true});
  h.frame(make_frame(1, kCodecH264, avc_fixture("avc_176x144_key.h264"), 176, 144, true));
  h.frame(make_frame(2, kCodecH264, avc_fixture("avc_176x144_delta1.h264"), 176, 144, false));
  h.frame(make_frame(3, kCodecHEVC, hevc_fixture("hevc_96x60_key.h265"), 96, 60, true));
  h.frame(make_frame(4, kCodecHEVC, hevc_fixture("hevc_96x60_delta.h265"), 96, 60, false));
  h.frame(make_frame(5, kCodecJPEG, make_jpeg(40, 24), 40, 24, true));
  h.frame(make_frame(6, kCodecPNG, make_png(40, 24), 40, 24, true));
  h.frame(make_frame(7, kCodecH264, avc_fixture("avc_1920x1080_key.h264"), 1920, 1080, true));
  EXPECT_EQ(h.finish(), kErrPeerClosed);
  EXPECT_EQ(h.frames.size(), 7u);
  EXPECT_EQ(h.acks().size(), 7u);
}

// One stream and the error it must end with. In a case that wants kErrPeerClosed the last frame is
// accepted too, since the stream then ends by the test's close.
struct FrameCase {
  const char* name;
  std::vector<Frame> frames;  // all but the last are accepted
  std::string_view want;
  Harness::Setup setup = {};
};

TEST(Viewer, FrameChecks) {
  Bytes avc_key = avc_fixture("avc_176x144_key.h264");
  Bytes avc_delta = avc_fixture("avc_176x144_delta1.h264");
  Bytes hevc_key = hevc_fixture("hevc_96x60_key.h265");
  Bytes hevc_delta = hevc_fixture("hevc_96x60_delta.h265");
  Bytes jpeg = make_jpeg(40, 24);
  Bytes png = make_png(40, 24);
  Bytes jpeg_no_end(jpeg.begin(), jpeg.end() - 1);
  // Damages one byte of a frame that is otherwise accepted, so the refusal can be put down to that
  // byte.
  Bytes avc_garbage = avc_key;
  avc_garbage[0] = 0x07;
  const std::string_view protocol = kErrProtocol;
  // Cases come in near misses where possible. A raw 1920 x 1080 frame needs 1920 x 1080 x 4 =
  // 8,294,400 bytes, so that length passes and 8,294,399 fails. A PNG of 23 bytes fails the length
  // test of check_frame, while one of 24 bytes gets past it and has to be refused by png_size.
  const std::vector<FrameCase> cases = {
      {"raw with key byte 0", {make_frame(1, kCodecRaw, Bytes(32, 1), 4, 2, false)}, protocol},
      {"raw 1920x1080 of 8,294,400 bytes",
       {make_frame(1, kCodecRaw, Bytes(8'294'400, 1), 1920, 1080, true), raw(2, 1, 1)},
       kErrPeerClosed},
      {"raw 1920x1080 one byte short",
       {make_frame(1, kCodecRaw, Bytes(8'294'399, 1), 1920, 1080, true)},
       protocol},
      {"first VP8 frame not a key frame",
       {make_frame(1, kCodecVP8, make_vp8(false, 64, 48), 64, 48, false)},
       protocol},
      {"VP8 non-key after a size change",
       {make_frame(1, kCodecVP8, make_vp8(true, 64, 48), 64, 48, true),
        make_frame(2, kCodecVP8, make_vp8(false, 64, 50), 64, 50, false)},
       protocol},
      {"VP8 key bit clear but key byte 0",
       {make_frame(1, kCodecVP8, make_vp8(true, 64, 48), 64, 48, true),
        make_frame(2, kCodecVP8, make_vp8(true, 64, 48), 64, 48, false)},
       protocol},
      {"VP8 key frame of the wrong size",
       {make_frame(1, kCodecVP8, make_vp8(true, 64, 48), 64, 40, true)},
       protocol},
      {"VP8 key frame without its start code",
       {make_frame(1, kCodecVP8, Bytes{0x30, 2, 0, 0x9D, 1, 0x2B, 64, 0, 48, 0}, 64, 48, true)},
       protocol},
      {"VP8 of 2 bytes", {make_frame(1, kCodecVP8, Bytes{0x30, 2}, 64, 48, true)}, protocol},
      {"first H.264 frame not a key frame",
       {make_frame(1, kCodecH264, avc_delta, 176, 144, false)},
       protocol},
      {"H.264 non-key after a codec change",
       {raw(1, 176, 144), make_frame(2, kCodecH264, avc_delta, 176, 144, false)},
       protocol},
      {"H.264 with a garbage first byte",
       {make_frame(1, kCodecH264, avc_garbage, 176, 144, true)},
       protocol},
      {"H.264 of another size", {make_frame(1, kCodecH264, avc_key, 176, 160, true)}, protocol},
      {"HEVC on a channel without HDR reception",
       {make_frame(1, kCodecHEVC, hevc_key, 96, 60, true)},
       kErrHdrReceiverUnsupported,
       {.owner = false}},
      {"HEVC before the viewer is ready",
       {make_frame(1, kCodecHEVC, hevc_key, 96, 60, true)},
       kErrHdrReceiverUnsupported},
      {"first HEVC frame not a key frame",
       {make_frame(1, kCodecHEVC, hevc_delta, 96, 60, false)},
       protocol,
       {.hdr = true}},
      {"HEVC key flag on a delta frame",
       {make_frame(1, kCodecHEVC, hevc_key, 96, 60, true),
        make_frame(2, kCodecHEVC, hevc_delta, 96, 60, true)},
       "HDR_HEVC_BITSTREAM_INVALID",
       {.hdr = true}},
      {"JPEG with key byte 0", {make_frame(1, kCodecJPEG, jpeg, 40, 24, false)}, protocol},
      {"JPEG without its end marker",
       {make_frame(1, kCodecJPEG, jpeg_no_end, 40, 24, true)},
       protocol},
      {"JPEG of another size", {make_frame(1, kCodecJPEG, jpeg, 40, 25, true)}, protocol},
      {"JPEG markers around garbage",
       {make_frame(1, kCodecJPEG, Bytes{0xFF, 0xD8, 0x00, 0x00, 0xFF, 0xD9}, 40, 24, true)},
       protocol},
      {"PNG with key byte 0", {make_frame(1, kCodecPNG, png, 40, 24, false)}, protocol},
      {"PNG of another size", {make_frame(1, kCodecPNG, png, 41, 24, true)}, protocol},
      {"PNG of 23 bytes",
       {make_frame(1, kCodecPNG, Bytes(png.begin(), png.begin() + 23), 40, 24, true)},
       protocol},
      {"PNG header of 24 bytes without its checksum",
       {make_frame(1, kCodecPNG, Bytes(png.begin(), png.begin() + 24), 40, 24, true)},
       protocol},
  };
  // Each case gets its own Harness, because a refusal ends the stream.
  for (const FrameCase& c : cases) {
    Harness h(c.setup);
    for (const Frame& f : c.frames) h.frame(f);
    EXPECT_EQ(h.finish(), c.want) << c.name;
    // The refused last frame must not reach the callback, hence one fewer than was sent.
    if (c.want != kErrPeerClosed) {
      EXPECT_EQ(h.frames.size(), c.frames.size() - 1) << c.name;
    }
  }
}

TEST(Viewer, ChunkSequenceRules) {
  // Writes a chunk by hand: a header of 4 + 4 + 2 + 2 + 1 + 1 + 2 + 4 + 4 = 24 bytes and then n
  // bytes of payload. The header and n are independent, so chunks that contradict each other can
  // be made.
  auto chunk = [](uint32_t seq, uint16_t w, uint16_t hgt, uint8_t codec, uint8_t key,
                  uint32_t total, uint32_t offset, size_t n) {
    ByteWriter out;
    out.text("CVF2").u32(seq).u16(w).u16(hgt).u8(codec).u8(key).u16(0).u32(total).u32(offset);
    out.bytes(Bytes(n, 1));
    return out.take();
  };
  // `accepted` is the number of frames that must reach the callback before the stream ends.
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    size_t accepted;
    std::string_view want = kErrProtocol;
  };
  // The base frame is 4 x 2 raw, 32 bytes. The changed chunks keep the other values plausible: a
  // switch to 8 x 1 still needs 32 bytes, so it is the comparison with the first chunk that has to
  // notice it. The piece past the total ends at 8 + 25 = 33.
  const Case cases[] = {
      {"two chunks",
       {chunk(1, 4, 2, 0, 1, 32, 0, 16), chunk(1, 4, 2, 0, 1, 32, 16, 16)},
       1,
       kErrPeerClosed},
      {"sequence 3 while 2 is expected",
       {chunk(1, 4, 2, 0, 1, 32, 0, 32), chunk(3, 4, 2, 0, 1, 32, 0, 32)},
       1},
      {"sequence 1 again", {chunk(1, 4, 2, 0, 1, 32, 0, 32), chunk(1, 4, 2, 0, 1, 32, 0, 32)}, 1},
      {"first chunk not at offset 0", {chunk(1, 4, 2, 0, 1, 32, 16, 16)}, 0},
      {"offset skips ahead", {chunk(1, 4, 2, 0, 1, 32, 0, 8), chunk(1, 4, 2, 0, 1, 32, 9, 8)}, 0},
      {"offset goes back", {chunk(1, 4, 2, 0, 1, 32, 0, 8), chunk(1, 4, 2, 0, 1, 32, 4, 8)}, 0},
      {"total changes", {chunk(1, 4, 2, 0, 1, 32, 0, 8), chunk(1, 4, 2, 0, 1, 40, 8, 8)}, 0},
      {"width changes", {chunk(1, 4, 2, 0, 1, 32, 0, 8), chunk(1, 8, 1, 0, 1, 32, 8, 24)}, 0},
      {"codec changes", {chunk(1, 4, 2, 0, 1, 32, 0, 8), chunk(1, 4, 2, 4, 1, 32, 8, 24)}, 0},
      {"key flag changes", {chunk(1, 4, 2, 0, 1, 32, 0, 8), chunk(1, 4, 2, 0, 0, 32, 8, 24)}, 0},
      {"sequence changes inside a frame",
       {chunk(1, 4, 2, 0, 1, 32, 0, 8), chunk(2, 4, 2, 0, 1, 32, 8, 24)},
       0},
      {"piece past the total",
       {chunk(1, 4, 2, 0, 1, 32, 0, 8), chunk(1, 4, 2, 0, 1, 32, 8, 25)},
       0},
      {"idle inside a frame", {chunk(1, 4, 2, 0, 1, 32, 0, 8), Bytes{'C', 'V', 'I', '3'}}, 0},
      {"statistics inside a frame", {chunk(1, 4, 2, 0, 1, 32, 0, 8), stats_json(kGoodStats)}, 0},
      {"unknown message", {Bytes{'C', 'V', 'X', '9'}}, 0},
      {"idle with a fifth byte", {Bytes{'C', 'V', 'I', '3', 0}}, 0},
      {"end message with a fifth byte", {Bytes{'C', 'S', 'E', '1', 0}}, 0},
      {"acknowledgement from the provider", {Bytes{'C', 'V', 'A', '2', 0, 0, 0, 1}}, 0},
  };
  for (const Case& c : cases) {
    Harness h;
    for (const Bytes& m : c.messages) h.send(m);
    EXPECT_EQ(h.finish(), c.want) << c.name;
    EXPECT_EQ(h.frames.size(), c.accepted) << c.name;
  }
}

// Refusals may come from decoding the JSON or from check_stats; the viewer answers both with the
// same error, so the cases don't tell them apart.
TEST(Viewer, StatisticsChecks) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  // Inserts a member right after the opening brace, giving for instance {"gpu":5,"actualFPS":30
  // and so on.
  auto with = [](std::string_view member) {
    std::string s(kGoodStats);
    s.insert(1, std::string(member) + ",");
    return s;
  };
  // The limits are tried from both sides: 1000 frames a second pass and 1001 do not, a scale of
  // 0.3 passes while 0 and 1.5 do not. Members may be absent, as mbps is in several accepted
  // cases, but the options may not.
  const Case cases[] = {
      {"good", std::string(kGoodStats), true},
      {"unknown member", with(R"("future":{"x":[1,2]})"), true},
      {"actualFPS 1000",
       R"({"actualFPS":1000,"scale":1,"options":{"compression":"light","fps":30}})", true},
      {"scale 0", R"({"scale":0,"options":{"compression":"light","fps":30}})", false},
      {"scale 1.5", R"({"scale":1.5,"options":{"compression":"light","fps":30}})", false},
      {"scale 0.3", R"({"scale":0.3,"options":{"compression":"light","fps":30}})", true},
      {"actualFPS 1001",
       R"({"actualFPS":1001,"scale":1,"options":{"compression":"light","fps":30}})", false},
      {"actualFPS -1", R"({"actualFPS":-1,"scale":1,"options":{"compression":"light","fps":30}})",
       false},
      {"negative mbps", R"({"mbps":-0.5,"scale":1,"options":{"compression":"light","fps":30}})",
       false},
      {"negative rttMS", R"({"rttMS":-1,"scale":1,"options":{"compression":"light","fps":30}})",
       false},
      {"negative jitterMS",
       R"({"jitterMS":-1,"scale":1,"options":{"compression":"light","fps":30}})", false},
      {"invalid options", R"({"scale":1,"options":{"compression":"light","fps":31}})", false},
      {"no options", R"({"scale":1})", false},
      {"invalid requested options",
       R"({"scale":1,"requestedOptions":{"compression":"x","fps":30},)"
       R"("options":{"compression":"light","fps":30}})",
       false},
      {"negative receiverPending",
       R"({"receiverPending":-1,"scale":1,"options":{"compression":"light","fps":30}})", false},
      {"duplicate member", R"({"scale":1,"scale":1,"options":{"compression":"light","fps":30}})",
       false},
      {"two values", std::string(kGoodStats) + "{}", false},
      {"not JSON", "scale=1", false},
      {"gpu not an object", with(R"("gpu":5)"), false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.send(stats_json(c.json));
    EXPECT_EQ(h.finish(), c.ok ? kErrPeerClosed : kErrProtocol) << c.name;
    // Refused statistics must not reach the callback, not even in part.
    EXPECT_EQ(h.stats.size(), c.ok ? 1u : 0u) << c.name;
  }
}

// The provider sends gpu, delivery and terminal here, and the viewer must clear them while leaving
// the requested options, the backend and the rates untouched. The frame sent afterwards shows that
// statistics don't disturb the sequence.
TEST(Viewer, StatisticsArePassedOnLocally) {
  Harness h;
  h.frame(raw(1));
  // substr(1) drops the opening brace of kGoodStats, so its members continue the object begun
  // here.
  h.send(stats_json(R"({"gpu":{"adapter":"x"},"delivery":{"framesSubmitted":9},"terminal":true,)"
                    R"("requestedOptions":{"compression":"direct","fps":60},)" +
                    std::string(kGoodStats).substr(1)));
  h.frame(raw(2));
  EXPECT_EQ(h.finish(), kErrPeerClosed);
  ASSERT_EQ(h.stats.size(), 1u);
  const Stats& s = h.stats[0];
  // The fake wall clock stands at 1,700,000,000 seconds, which is this many milliseconds.
  EXPECT_EQ(s.sampled_at, 1'700'000'000'000) << "the local time, not the provider's";
  EXPECT_FALSE(s.gpu);
  EXPECT_FALSE(s.delivery);
  EXPECT_FALSE(s.terminal);
  ASSERT_TRUE(s.requested_options);
  EXPECT_EQ(s.requested_options->compression, "direct");
  EXPECT_EQ(s.backend, "GDI / RGBA");
  EXPECT_EQ(s.mbps, 2.5);
  EXPECT_EQ(h.frames.size(), 2u);
}

TEST(Viewer, StatisticsMessageSizeBound) {
  for (size_t size : {size_t{1024}, size_t{1025}}) {
    std::string json(kGoodStats);
    // The padding member brings the whole message to `size`: 4 bytes of tag, the JSON, 9
    // characters for the member's name and quotes, and the rest filled with p. It goes in front of
    // the closing brace.
    json.insert(json.size() - 1,
                R"(,"pad":")" + std::string(size - 4 - json.size() - 9, 'p') + "\"");
    Bytes m = stats_json(json);
    ASSERT_EQ(m.size(), size);
    Harness h;
    h.send(m);
    // The bound includes the tag and is itself allowed: 1024 passes and 1025 fails.
    EXPECT_EQ(h.finish(), size == 1024 ? kErrPeerClosed : kErrProtocol) << size;
  }
}

// The stream starts at the highest sequence. Its one frame is delivered and acknowledged before
// the counter wraps to 0, so the error comes after a complete exchange and without a close from
// the test.
TEST(Viewer, SequenceWrapEndsTheStream) {
  Harness h({.first_sequence = 0xFFFFFFFF});
  h.frame(raw(0xFFFFFFFF));
  EXPECT_EQ(h.wait_end(), kErrProtocol);
  EXPECT_EQ(h.frames.size(), 1u);
  EXPECT_EQ(h.acks(), (std::vector<uint32_t>{0xFFFFFFFF}));
}

// Advances the viewer's clock to just before its limit twice (an idle message restarting it in
// between), then past it.
void expect_limit(Harness& h, std::chrono::nanoseconds limit) {
  // The viewer must already be waiting when this is read, so that the next call to begin is the
  // one that follows the idle message.
  uint64_t entries = h.clock.entries();
  for (int i = 0; i < 2; ++i) {
    h.clock.advance(limit - milliseconds(1));
    h.send("CVI3");
    // Waits until the viewer has taken the idle message and set a new limit; an advance before
    // that would count against the old one. With 15 seconds the clock moves 14.999 twice, 29.998
    // in all, and the viewer must still be there.
    ASSERT_TRUE(h.clock.wait_for_entries(++entries)) << "the viewer is still waiting";
  }
  // From the limit just set, a full step reaches it exactly, and that must be enough to end the
  // wait.
  h.clock.advance(limit);
  EXPECT_EQ(h.wait_end(), kContextDeadlineExceeded);
}

TEST(Viewer, ReceiveLimits) {
  struct Case {
    const char* name;
    std::optional<Frame> last;
    std::chrono::nanoseconds limit;
  };
  const Case cases[] = {
      {"before the first frame", std::nullopt, seconds(15)},
      {"after a raw frame", raw(1), seconds(10)},
      {"after a VP8 frame", make_frame(1, kCodecVP8, make_vp8(true, 64, 48), 64, 48, true),
       seconds(4)},
      {"after an H.264 frame",
       make_frame(1, kCodecH264, avc_fixture("avc_176x144_key.h264"), 176, 144, true), seconds(4)},
      {"after a JPEG frame", make_frame(1, kCodecJPEG, make_jpeg(8, 8), 8, 8, true), seconds(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The viewer has now set its first limit. Advancing the clock earlier would shift the start of
    // that limit along with it.
    ASSERT_TRUE(h.clock.wait_for_entries(1));
    if (c.last) {
      h.frame(*c.last);
      // The second wait begins after the frame was handed over, so the vector can be read although
      // the viewer is still running.
      ASSERT_TRUE(h.clock.wait_for_entries(2));
      ASSERT_EQ(h.frames.size(), 1u);
    }
    expect_limit(h, c.limit);
  }
}

TEST(Viewer, IdleKeepsTheViewerAlive) {
  Harness h;
  ASSERT_TRUE(h.clock.wait_for_entries(1));
  // Ten steps of 14 seconds make 140 seconds without a frame, far past the limit of 15, yet each
  // gap is below it. Wait number 1 was the initial one, so step i waits for number i + 2.
  for (uint64_t i = 0; i < 10; ++i) {
    h.clock.advance(seconds(14));
    h.send("CVI3");
    ASSERT_TRUE(h.clock.wait_for_entries(i + 2));
  }
  EXPECT_EQ(h.finish(), kErrPeerClosed);
}

// The test thread answers as the provider while run works on another thread with the real clocks.
// The hello exchange comes first, then one frame, then the end message.
TEST(ViewerRun, HelloSetUpAndRegistration) {
  auto [p, v] = memory_channel_pair();
  OwnerChannel owner(*v, false);
  int actives = 0;
  std::vector<Frame> frames;
  std::optional<Error> result;
  std::thread viewer([&] {
    RunParams rp(real_steady_clock(), system_clock());
    rp.active = [&] { ++actives; };
    rp.frame = [&](const Frame& f) { frames.push_back(f); };
    result = run(Context(), owner, rp);
  });
  auto hello_msg = p->incoming().pop(Context());
  ASSERT_TRUE(hello_msg);
  EXPECT_EQ(as_chars(*hello_msg), "cadrem.desktop.screen.video.v4/viewer");
  ASSERT_TRUE(p->send(Context(), as_bytes(hello(false, true))));
  ASSERT_TRUE(send_frame(Context(), *p, raw(1)));
  // Receiving the acknowledgement is the sign that the viewer has set itself up and handled the
  // frame, so the counters and the requester can be looked at now.
  auto ack = p->incoming().pop(Context());
  ASSERT_TRUE(ack);
  EXPECT_EQ(actives, 1);
  EXPECT_EQ(owner.binds.load(), 1);
  ASSERT_TRUE(owner.requester);
  owner.requester();  // the owner may force a key frame while the stream runs
  // The provider's end message gives kErrStopped, unlike a closed channel, which gives
  // kErrPeerClosed.
  ASSERT_TRUE(p->send(Context(), as_bytes("CSE1")));
  viewer.join();
  EXPECT_EQ(result->text(), kErrStopped);
  EXPECT_EQ(owner.releases.load(), 1);
  EXPECT_EQ(frames.size(), 1u);
}

TEST(ViewerRun, EndingsBeforeTheStream) {
  {
    // The peer's hello is queued before run starts, so one thread is enough. It is the kind a
    // provider accepts, as the second block shows; a viewer that receives it reports a version
    // mismatch.
    auto [p, v] = memory_channel_pair();
    OwnerChannel owner(*v, false);
    ASSERT_TRUE(p->send(Context(), as_bytes(hello(false, false))));
    Error e = run(Context(), owner, RunParams(real_steady_clock(), system_clock()));
    EXPECT_EQ(e.text(), "SCREEN_VIDEO_VERSION_MISMATCH: update both clients");
    EXPECT_EQ(owner.binds.load(), 0) << "nothing is registered before the hello succeeds";
  }
  {
    // A provider checks its source once the hellos are through.
    auto [p, v] = memory_channel_pair();
    ASSERT_TRUE(p->send(Context(), as_bytes(hello(false, false))));
    RunParams rp(real_steady_clock(), system_clock());
    rp.provider = true;
    rp.source = "nonsense";
    EXPECT_EQ(run(Context(), *v, rp).code(), kErrProtocol);
    EXPECT_EQ(p->incoming().size(), 1u);  // its own hello, nothing more
  }
}

}  // namespace
}  // namespace cadrem::screenvideo
