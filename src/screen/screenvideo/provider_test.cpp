// The provider over an in-memory channel, the test playing the viewer, with fake capture
// functions and the provider's time on a clock the test moves; the external encoder is a stub
// that records each start and answers each frame at once.
#include "screen/screenvideo/provider.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/steady_clock.h"
#include "platform/display/testing/xvfb.h"
#include "screen/screenvideo/gpu_reader.h"
#include "screen/screenvideo/i420.h"
#include "screen/screenvideo/memory_channel.h"
#include "screen/screenvideo/terminal.h"
#include "screen/screenvideo/test_frames.h"
#include "screen/screenvideo/vp8_encoder.h"

extern char** environ;

namespace cadrem::screenvideo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Options opts(std::string compression, int64_t fps = 30) {
  Options o;
  o.compression = std::move(compression);
  o.fps = fps;
  return o;
}

TEST(ProviderStats, TheBackendNamesThePathAndAWaylandDesktop) {
  using platform::DesktopKind;
  const struct {
    std::string_view frame;
    int codec;
    DesktopKind desktop;
    std::string_view want;
  } cases[] = {
      {"", kCodecVP8, DesktopKind::kX11, "GDI / VP8 CPU"},
      {"", 0, DesktopKind::kX11, "GDI / RGBA"},
      {"WGC / H.264 hardware", 2, DesktopKind::kX11, "WGC / H.264 hardware"},
      {"", kCodecVP8, DesktopKind::kWayland, "GDI / VP8 CPU / Wayland"},
      {"GDI / RGBA / JPEG terminal", 0, DesktopKind::kWayland,
       "GDI / RGBA / JPEG terminal / Wayland"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backend_name(c.frame, c.codec, c.desktop), c.want) << c.want;
}

TEST(Vp8Arguments, TheFortyFiveArguments) {
  auto args = vp8_arguments(1280, 720, opts("light"), 4);
  ASSERT_EQ(args.size(), 45u);
  EXPECT_EQ(args[0], "-hide_banner");
  EXPECT_EQ(args[12], "yuv420p");  // the frames go over as I420
  EXPECT_EQ(args[14], "1280x720");
  EXPECT_EQ(args[16], "30");
  EXPECT_EQ(args[27], "4");
  EXPECT_EQ(args[33], "30");
  EXPECT_EQ(args[35], "5529600");
  EXPECT_EQ(args[37], "12");
  EXPECT_EQ(args[44], "pipe:1");
  auto extreme = vp8_arguments(1280, 720, opts("extreme"), 8);
  EXPECT_EQ(extreme[35], "789942");
  EXPECT_EQ(extreme[37], "42");
  EXPECT_EQ(vp8_arguments(16, 16, opts("light", 20), 1)[35], "500000");
  EXPECT_EQ(vp8_arguments(16, 16, opts("extreme", 20), 1)[35], "150000");
  Options given = opts("extreme");
  given.bitrate_mbps = 3;
  EXPECT_EQ(vp8_arguments(16, 16, given, 1)[35], "3000000");
}

TEST(Vp8Threads, OneForEach1080pAt30OfWorkOnHalfTheProcessors) {
  struct Case {
    int w, h;
    int64_t fps;
    int processors, threads;
  };
  for (const Case& c : {
           Case{1920, 1080, 30, 16, 1},  // one thread keeps up with 1080p30
           Case{1920, 1080, 30, 2, 1},
           Case{1920, 1080, 30, 1, 1},
           Case{1920, 1080, 31, 16, 2},
           Case{1920, 1080, 60, 16, 2},
           Case{1920, 1080, 60, 3, 1},  // a spinning thread without a core of its own costs more
           Case{3840, 2160, 30, 16, 4},
           Case{3840, 2160, 30, 6, 3},
           Case{3840, 2160, 60, 64, 8},  // never more than 8
           Case{3840, 2160, 240, 64, 8},
           Case{16, 16, 1, 1, 1},
           Case{1280, 720, 0, 4, 1},
       }) {
    EXPECT_EQ(vp8_threads(c.w, c.h, c.fps, c.processors), c.threads)
        << c.w << "x" << c.h << "@" << c.fps << " on " << c.processors;
  }
  EXPECT_GE(vp8_processors(), 1);
}

// A folder on PATH holding an "ffmpeg" script; the real one, when it exists, is what it runs.
class StubPath {
 public:
  explicit StubPath(const std::string& body) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cadrem-ffmpeg-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    log_ = dir_ + "/starts";
    std::ofstream(dir_ + "/ffmpeg") << "#!/bin/sh\necho start >> '" << log_ << "'\n"
                                    << body << "\n";
    ::chmod((dir_ + "/ffmpeg").c_str(), 0755);
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ("relative/bin::" + dir_ + ":" + old_).c_str(), 1);
  }
  ~StubPath() {
    ::setenv("PATH", old_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  int starts() const {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, log_, old_;
};

constexpr const char* kRealFfmpeg = "exec /usr/bin/ffmpeg \"$@\"";

// An IVF stream of one-byte frames, one for each whole I420 frame read, the first a key frame.
constexpr const char* kStubVp8 = R"sh(size=0
prev=
for a in "$@"; do
  if [ "$prev" = "-video_size" ]; then
    w=${a%x*} h=${a#*x}
    size=$(( w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2) ))
  fi
  prev=$a
done
printf 'DKIF\000\000\040\000VP80\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000'
key='\000'
while [ "$(head -c "$size" | wc -c)" -eq "$size" ]; do
  printf "\\001\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000$key"
  key='\001'
done)sh";

// A first frame from the real program may take long on a loaded machine.
constexpr auto kPatientWatchdog = seconds(60);

Bytes pattern(int w, int h, bool noise) {
  Bytes b(size_t(w) * size_t(h) * 4, 0x40);
  std::mt19937 rng(7);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i % 4 == 3) {
      b[i] = 255;
    } else if (noise) {
      b[i] = uint8_t(rng());
    }
  }
  return b;
}

TEST(Vp8Encoder, FindsTheProgramAndEncodes) {
  StubPath stub(kRealFfmpeg);
  auto exe = vp8_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, stub.dir() + "/ffmpeg");  // the relative and empty entries are skipped
  auto e = Vp8Encoder::create(Context(), 64, 48, opts("light"), kPatientWatchdog);
  ASSERT_TRUE(e) << e.error().text();
  auto f = (*e)->encode(pattern(64, 48, true), 64, 48);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->codec, kCodecVP8);
  EXPECT_TRUE(f->key);
  auto g = (*e)->encode(pattern(64, 48, true), 64, 48);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->key);
  EXPECT_EQ((*e)->encode(pattern(64, 40, true), 64, 48).error().code(), kErrProtocol);
  (*e)->close();
  EXPECT_EQ(stub.starts(), 1);
}

// What a peer decodes shows the picture: FFmpeg reads the frames as the layout it is told, odd
// sizes included (their chroma rows and columns round up), so a plane out of place or of the
// wrong size would show as wrong colours or torn frames.
TEST(Vp8Encoder, ThePeerDecodesThePicturesColours) {
  StubPath stub(kRealFfmpeg);
  struct Quadrant {
    uint8_t r, g, b;
  };
  const Quadrant quadrants[4] = {{230, 20, 20}, {20, 230, 20}, {20, 20, 230}, {240, 240, 240}};
  for (auto [w, h] : {std::pair{64, 48}, {65, 49}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Bytes rgba(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const Quadrant& q = quadrants[(y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)];
        uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
        p[0] = q.r, p[1] = q.g, p[2] = q.b, p[3] = 255;
      }
    }
    auto e = Vp8Encoder::create(Context(), w, h, opts("light"), kPatientWatchdog);
    ASSERT_TRUE(e) << e.error().text();
    constexpr int kFrames = 3;
    // An IVF file of the frames: its 32-byte header, then a 12-byte header before each frame.
    Bytes ivf(32, 0);
    std::memcpy(ivf.data(), "DKIF", 4);
    ivf[6] = 32;
    std::memcpy(ivf.data() + 8, "VP80", 4);
    ivf[12] = uint8_t(w), ivf[13] = uint8_t(w >> 8), ivf[14] = uint8_t(h),
    ivf[15] = uint8_t(h >> 8);
    ivf[16] = 30, ivf[20] = 1, ivf[24] = kFrames;
    for (int i = 0; i < kFrames; ++i) {
      auto f = (*e)->encode(rgba, w, h);
      ASSERT_TRUE(f) << f.error().text();
      Bytes head(12, 0);
      for (int b = 0; b < 4; ++b) head[size_t(b)] = uint8_t(f->data.size() >> (8 * b));
      head[4] = uint8_t(i);
      ivf.insert(ivf.end(), head.begin(), head.end());
      ivf.insert(ivf.end(), f->data.begin(), f->data.end());
    }
    (*e)->close();
    const std::string path = stub.dir() + "/stream.ivf";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(ivf.data()), std::streamsize(ivf.size()));
    FILE* dec = ::popen(
        ("/usr/bin/ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt rgba -").c_str(), "r");
    ASSERT_NE(dec, nullptr);
    Bytes out;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, dec)) > 0;)
      out.insert(out.end(), buf, buf + n);
    ASSERT_EQ(::pclose(dec), 0);
    ASSERT_EQ(out.size(), size_t(kFrames) * rgba.size());
    const uint8_t* last = out.data() + (kFrames - 1) * rgba.size();
    for (int q = 0; q < 4; ++q) {
      const int x = (q % 2 == 0 ? w / 4 : 3 * w / 4), y = (q < 2 ? h / 4 : 3 * h / 4);
      const uint8_t* p = last + (size_t(y) * size_t(w) + size_t(x)) * 4;
      EXPECT_NEAR(p[0], quadrants[q].r, 12) << "quadrant " << q;
      EXPECT_NEAR(p[1], quadrants[q].g, 12) << "quadrant " << q;
      EXPECT_NEAR(p[2], quadrants[q].b, 12) << "quadrant " << q;
    }
  }
}

// A full-screen video's frames: 24-pixel cells whose colours all change every frame.
Bytes moving_cells(int w, int h, uint32_t frame) {
  Bytes b(size_t(w) * size_t(h) * 4);
  uint8_t* p = b.data();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x, p += 4) {
      const uint32_t c = ((uint32_t(x / 24 * 168 + y / 24 * 312) + frame * 40503u) * 2654435761u);
      p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c), p[3] = 255;
    }
  }
  return b;
}

double children_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The CPU seconds FFmpeg takes to encode the RGBA `frames`, handed over as I420, with the
// encoder's arguments and one thread, fed all at once.
double single_thread_cpu(const std::vector<Bytes>& rgba_frames, int w, int h, const Options& o) {
  std::vector<std::string> args = vp8_arguments(w, h, o, 1);
  std::vector<Bytes> frames = rgba_frames;
  for (Bytes& f : frames) {
    Bytes i420(i420_size(w, h));
    rgba_to_i420(f, w, h, i420.data());
    f = std::move(i420);
  }
  args.insert(args.begin(), "/usr/bin/ffmpeg");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) return -1;
  std::thread drain([fd = out[0]] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  for (const Bytes& f : frames) {
    for (size_t done = 0; done < f.size();) {
      const ssize_t n = ::write(in[1], f.data() + done, f.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
  }
  ::close(in[1]);
  drain.join();
  ::close(out[0]);
  rusage ru{};
  int status = 0;
  ::wait4(pid, &status, 0, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Full-screen video at 1080p on two cores with the real program: each frame's packet comes
// back before the next frame is handed over (the key frames fall exactly on the key-frame
// interval), and the encoder burns no more CPU than FFmpeg's single thread on the same frames.
// libvpx's threads spin while they wait for each other: when they outnumbered the cores, a
// frame took ten to forty times its work.
TEST(Vp8Encoder, FullHdOnTwoCoresKeepsOneFrameInOneOutAtSingleThreadCost) {
  StubPath stub(kRealFfmpeg);
  cpu_set_t old, two;
  ASSERT_EQ(::sched_getaffinity(0, sizeof old, &old), 0);
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (CPU_ISSET(cpu, &old)) CPU_SET(cpu, &two), ++n;
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);  // the encoder's process inherits it
  struct Restore {
    cpu_set_t set;
    ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
  } restore{old};

  constexpr int kW = 1920, kH = 1080, kFrames = 11;
  const Options o = opts("light", 5);  // a key frame every 5 frames
  std::vector<Bytes> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(moving_cells(kW, kH, uint32_t(i)));

  const double cpu0 = children_cpu_seconds();
  auto e = Vp8Encoder::create(Context(), kW, kH, o, kPatientWatchdog);
  ASSERT_TRUE(e) << e.error().text();
  std::vector<int> keys;
  for (int i = 0; i < kFrames; ++i) {
    auto f = (*e)->encode(frames[size_t(i)], kW, kH);
    ASSERT_TRUE(f) << i << ": " << f.error().text();
    if (f->key) keys.push_back(i);
  }
  (*e)->close();
  const double ours = children_cpu_seconds() - cpu0;
  EXPECT_EQ(keys, (std::vector<int>{0, 5, 10}));

  const double single = single_thread_cpu(frames, kW, kH, o);
  ASSERT_GT(single, 0);
  EXPECT_LE(ours, 2 * single) << "encoder " << ours << " s of CPU, one thread " << single << " s";
}

// Handed RGBA, FFmpeg spent a third of its time on a 1080p frame converting it with its scaler
// and reading more than twice the bytes. Frames now go over as I420: per frame, without the
// program's start (its libraries, a tenth of a second and more), the encoder's process costs
// well under FFmpeg given the same frames as RGBA.
TEST(Vp8Encoder, AnswersThatAreNotIvfAndSilence) {
  {
    // A background job's input is /dev/null in a non-interactive shell, so the pipe goes to it
    // through fd 3: otherwise the script could end before the frame is written to it.
    StubPath stub(
        "exec 3<&0; cat <&3 >/dev/null & echo 'not an ivf stream at all, just text'; wait");
    auto e = Vp8Encoder::create(Context(), 16, 16, opts("light"), kPatientWatchdog);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->encode(pattern(16, 16, false), 16, 16).error().code(), kErrProtocol);
  }
  {
    StubPath stub("echo 'stuck' >&2; exec sleep 30");
    auto e = Vp8Encoder::create(Context(), 16, 16, opts("light"), milliseconds(300));
    ASSERT_TRUE(e);
    // What the program said is in the log before the watchdog starts.
    for (int i = 0; i < 3000 && (*e)->log().empty(); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = (*e)->encode(pattern(16, 16, false), 16, 16);
    ASSERT_FALSE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(300));
    EXPECT_EQ(r.error().code(), kErrEncoderFailed);
    EXPECT_NE(r.error().text().find("stuck"), std::string::npos) << r.error().text();
    // Killed: every later frame fails too, at once.
    EXPECT_EQ((*e)->encode(pattern(16, 16, false), 16, 16).error().code(), kErrEncoderFailed);
  }
  {
    const char* old = std::getenv("PATH");
    const std::string keep = old ? old : "";
    ::setenv("PATH", "/nonexistent", 1);
    auto r = vp8_executable();
    ::setenv("PATH", keep.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "SCREEN_VIDEO_ENCODER_MISSING: install FFmpeg with libvpx or choose direct");
  }
}

TEST(TerminalEncoders, JpegPngOrRaw) {
  Frame raw = testing::make_frame(1, kCodecRaw, pattern(64, 32, false), 64, 32, true);
  auto jpeg = encode_terminal_jpeg(raw);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->codec, kCodecJPEG);
  EXPECT_EQ(jpeg->backend, " / JPEG terminal");
  auto flat = encode_terminal_png(raw);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->codec, kCodecPNG);
  EXPECT_EQ(flat->backend, " / PNG terminal lossless");
  // Noise in every byte does not compress: the pixels are kept as they are.
  std::mt19937 rng(3);
  for (auto& b : raw.data) b = uint8_t(rng());
  raw.backend = "WGC / RGBA";
  auto noise = encode_terminal_png(raw);
  ASSERT_TRUE(noise);
  EXPECT_EQ(noise->codec, kCodecRaw);
  EXPECT_EQ(noise->data, raw.data);
  EXPECT_EQ(noise->backend, "WGC / RGBA / RGBA terminal lossless");
  Frame bad = raw;
  bad.data.pop_back();
  EXPECT_EQ(encode_terminal_jpeg(bad).error().code(), kErrProtocol);
  bad = raw;
  bad.codec = kCodecVP8;
  EXPECT_EQ(encode_terminal_png(bad).error().code(), kErrProtocol);
}

// A manual clock that shows what each of its waiters waits for, so that a test can move time on
// to the next limit some waiter has, once every waiter is really waiting.
class WatchedClock final : public SteadyClock {
 public:
  SteadyTime now() const override { return manual.now(); }
  Result<size_t> wait_until(std::initializer_list<const Waitable*> items,
                            SteadyTime until) const override {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = ++last_;
      waiters_[id] = Waiter{std::vector<const Waitable*>(items), until};
    }
    auto r = manual.wait_until(items, until);
    std::lock_guard lock(mu_);
    waiters_.erase(id);
    return r;
  }
  void call_at(SteadyTime when, std::function<void()> fn) const override {
    manual.call_at(when, std::move(fn));
  }

  // The earliest limit when exactly `n` calls wait, none of them past its limit or with an item
  // ready (so none of them is about to return).
  std::optional<SteadyTime> quiet(size_t n) const {
    std::lock_guard lock(mu_);
    if (waiters_.size() != n) return std::nullopt;
    const SteadyTime t = manual.now();
    SteadyTime earliest = SteadyTime::max();
    for (const auto& [id, w] : waiters_) {
      if (w.until <= t) return std::nullopt;
      for (const Waitable* item : w.items) {
        if (item->ready()) return std::nullopt;
      }
      earliest = std::min(earliest, w.until);
    }
    return earliest;
  }

  ManualClock manual;

 private:
  struct Waiter {
    std::vector<const Waitable*> items;
    SteadyTime until;
  };
  mutable std::mutex mu_;
  mutable uint64_t last_ = 0;
  mutable std::map<uint64_t, Waiter> waiters_;
};

// The viewer's side of the stream, played by the test.
struct TestViewer {
  explicit TestViewer(Channel& channel) : c(channel) {}
  Channel& c;
  std::function<Status(const Context&)> between_frames;  // before each frame's first message
  std::vector<Frame> frames;
  int idles = 0;
  std::vector<std::string> stats;

  // The next whole frame (idle and statistics messages are noted on the way).
  Result<Frame> next(const Context& ctx) {
    Frame f;
    bool started = false;
    for (;;) {
      if (!started && between_frames) {
        if (auto st = between_frames(ctx); !st) return std::unexpected(st.error());
      }
      auto m = c.incoming().pop(ctx);
      if (!m) return std::unexpected(m.error());
      ByteView b(m->data(), m->size());
      if (b.size() == 4 && std::memcmp(b.data(), "CVI3", 4) == 0) {
        ++idles;
        continue;
      }
      if (b.size() >= 4 && std::memcmp(b.data(), "CVS2", 4) == 0) {
        stats.emplace_back(b.begin() + 4, b.end());
        continue;
      }
      auto ch = parse_chunk(b);
      if (!ch) return std::unexpected(ch.error());
      started = true;
      f.sequence = ch->sequence;
      f.width = ch->width;
      f.height = ch->height;
      f.codec = ch->codec;
      f.key = ch->key;
      f.data.insert(f.data.end(), ch->piece.begin(), ch->piece.end());
      if (f.data.size() == ch->total) {
        frames.push_back(f);
        return f;
      }
    }
  }
  Status ack(const Context& ctx, uint32_t seq) { return c.send(ctx, ack_message(seq)); }
  Status send(const Context& ctx, std::string_view s) { return c.send(ctx, as_bytes(s)); }
};

// A provider run on one end of an in-memory pair, with the capture functions given, on a clock
// that the viewer's waits move.
class ProviderRun : public ::testing::Test {
 protected:
  void start(Options o, CaptureFunctions f) {
    options_ = o;
    pair_ = memory_channel_pair();
    RunParams p(real_steady_clock(), system_clock());
    p.provider = true;
    p.source = "primary";
    p.options = [this] {
      std::lock_guard lock(mu_);
      return options_;
    };
    p.stats = [this](const Stats& s) {
      std::lock_guard lock(mu_);
      records_.push_back(s);
    };
    p.frame = [this](const Frame&) { ++handed_; };
    p.clock = &clock_;
    functions_ = std::move(f);
    auto [ctx, cancel] = Context::with_cancel(Context());
    ctx_ = ctx;
    cancel_ = cancel;
    task_ = std::thread([this, p] {
      Error e = with_provider_telemetry(
          [&](const std::function<void(const Stats&)>& publish) -> Error {
            RunParams q = p;
            q.stats = publish;
            return run_ready_with_epoch(ctx_, *pair_.first, q, functions_);
          },
          nullptr, nullptr, p.stats);
      std::lock_guard lock(mu_);
      result_ = e;
    });
    viewer_ = std::make_unique<TestViewer>(*pair_.second);
    viewer_->between_frames = [this](const Context& ctx) { return pump(ctx); };
  }

  // When both of the provider's tasks that wait for time (the loop and the capture task) wait
  // for it alone, no frame it handed over is still on its way and the viewer's messages are all
  // read: the earliest of their limits. Only then does the provider's time pass, so it never
  // passes during work, however slow the machine.
  std::optional<SteadyTime> idle() {
    auto settled = [this] {
      return handed_.load() == viewer_->frames.size() && pair_.first->incoming().size() == 0;
    };
    if (!settled()) return std::nullopt;
    auto until = clock_.quiet(2);
    // A frame handed over between the two looks is still on its way, and the pass that sent it
    // set the limits the waiters have now: time may pass only once the viewer has it.
    if (!settled()) return std::nullopt;
    return until;
  }
  // Moves the clock on, limit by limit, until the viewer has a message.
  Status pump(const Context& ctx) {
    while (!pair_.second->incoming().ready()) {
      if (auto e = ctx.err()) return std::unexpected(*e);
      if (ended()) return fail("PROVIDER_ENDED");
      if (auto until = idle()) {
        clock_.manual.advance(*until - clock_.now());
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    return ok();
  }
  // Waits in real time, within a bound, until the provider waits only for time.
  bool settle() {
    for (int i = 0; i < 30'000; ++i) {
      if (idle()) return true;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
  }

  // The viewer's waits end with the test rather than hang it.
  Context limited() {
    auto [c, cancel] = Context::with_timeout(ctx_, seconds(30), real_steady_clock());
    cancels_.push_back(cancel);
    return c;
  }

  void set_options(Options o) {
    std::lock_guard lock(mu_);
    options_ = std::move(o);
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  Error finish() {
    if (task_.joinable()) task_.join();
    std::lock_guard lock(mu_);
    return result_.value_or(Error("NO_RESULT"));
  }
  int terminal_records() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& r : records_) n += r.terminal;
    return n;
  }
  // Ends the run and forgets it, for the next one.
  void stop() {
    cancel_();
    if (task_.joinable()) task_.join();
    std::lock_guard lock(mu_);
    records_.clear();
    result_.reset();
    handed_ = 0;
  }
  void TearDown() override { stop(); }

  // Frames from a fake GDI capture of a 160 × 120 source.
  static CaptureFunctions gdi(bool noise = false) {
    CaptureFunctions f;
    f.bounds_of = [](std::string_view) -> Result<desktopcapture::Bounds> {
      return desktopcapture::Bounds{0, 0, 160, 120};
    };
    f.capture = [noise](std::string_view, int64_t w, int64_t h) -> Result<desktopcapture::Frame> {
      return desktopcapture::Frame{pattern(int(w), int(h), noise), w, h};
    };
    return f;
  }

  WatchedClock clock_;
  std::mutex mu_;
  Options options_;
  std::vector<Stats> records_;
  std::optional<Error> result_;
  std::atomic<size_t> handed_{0};
  MemoryChannel::Pair pair_;
  CaptureFunctions functions_;
  Context ctx_;
  Canceler cancel_;
  std::vector<Canceler> cancels_;
  std::thread task_;
  std::unique_ptr<TestViewer> viewer_;
};

TEST_F(ProviderRun, DirectFramesUntilTheViewerStops) {
  start(opts("direct"), gdi());
  Context ctx = limited();
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    auto f = viewer_->next(ctx);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->sequence, seq);
    EXPECT_EQ(f->codec, kCodecRaw);
    EXPECT_TRUE(f->key);
    EXPECT_EQ(f->width, 160);
    EXPECT_EQ(f->data.size(), size_t(160 * 120 * 4));
    ASSERT_TRUE(viewer_->ack(ctx, seq));
  }
  ASSERT_TRUE(viewer_->send(ctx, "CSE1"));
  EXPECT_EQ(finish().code(), kErrStopped);
  EXPECT_EQ(terminal_records(), 1);
}

TEST_F(ProviderRun, TheAcknowledgementReaderRefusesWhatAViewerMayNotSend) {
  const char* refused[] = {"CVI3", "CVK3x", "CVA2\0\0\0\x09"};
  for (const char* m : refused) {
    start(opts("direct"), gdi());
    Context ctx = limited();
    ASSERT_TRUE(viewer_->next(ctx));
    ASSERT_TRUE(pair_.second->send(
        ctx, as_bytes(std::string_view(m, m[0] == 'C' && m[3] == '2' ? 8 : std::strlen(m)))));
    EXPECT_EQ(finish().code(), kErrProtocol) << m;
    EXPECT_EQ(terminal_records(), 1);
    stop();
  }
}

TEST_F(ProviderRun, ASilentViewerStallsTheStream) {
  struct Case {
    const char* compression;
    seconds limit;
    bool hardware;
  } cases[] = {{"direct", seconds(10), false}, {"light", seconds(3), true}};
  for (const Case& c : cases) {
    CaptureFunctions f = gdi();
    if (c.hardware) {
      f.accelerated = [](const Context&, const Options&, int, bool, uint64_t) -> Result<Frame> {
        return testing::make_frame(0, kCodecH264, testing::avc_fixture("avc_176x144_key.h264"), 176,
                                   144, true);
      };
    }
    start(opts(c.compression), f);
    Context ctx = limited();
    // Two frames may be in flight before the first acknowledgement; the third pass then waits
    // for room, its limit counted from the clock's present time.
    ASSERT_TRUE(viewer_->next(ctx)) << c.compression;
    ASSERT_TRUE(viewer_->next(ctx)) << c.compression;
    ASSERT_TRUE(settle()) << c.compression;
    const uint64_t entries = clock_.manual.entries();
    clock_.manual.advance(c.limit - milliseconds(1));
    // The capture task has slept again.
    ASSERT_TRUE(clock_.manual.wait_for_entries(entries + 1, seconds(30)));
    EXPECT_FALSE(ended()) << c.compression;
    clock_.manual.advance(milliseconds(1));
    EXPECT_EQ(finish().code(), kErrPeerStalled) << c.compression;
    stop();
  }
}

TEST_F(ProviderRun, HardwareFramesIdleAndFallBackWithoutSkippingASequence) {
  // The hardware path gives one H.264 key frame, then nothing new, then fails.
  std::atomic<int> calls{0};
  CaptureFunctions f = gdi();
  f.accelerated = [&](const Context&, const Options&, int, bool force, uint64_t) -> Result<Frame> {
    const int n = calls++;
    if (n == 0) {
      Frame k = testing::make_frame(0, kCodecH264, testing::avc_fixture("avc_176x144_key.h264"),
                                    176, 144, true);
      k.backend = "WGC / H.264 hardware";
      EXPECT_TRUE(force);
      return k;
    }
    if (n == 1) return fail(kErrGpuIdle);
    return fail(kErrGpuEncodeFailed, "0x80004005 stage 12");
  };
  StubPath stub(kStubVp8);
  start(opts("light", 20), f);
  Context ctx = limited();
  auto first = viewer_->next(ctx);
  ASSERT_TRUE(first) << first.error().text() << " / " << (cancel_(), finish().text());
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(first->codec, kCodecH264);
  ASSERT_TRUE(viewer_->ack(ctx, 1));
  auto second = viewer_->next(ctx);  // from the GDI path, through a new VP8 encoder
  ASSERT_TRUE(second) << second.error().text() << " / " << (cancel_(), finish().text());
  EXPECT_EQ(second->sequence, 2u);
  EXPECT_EQ(second->codec, kCodecVP8);
  EXPECT_TRUE(second->key);
  EXPECT_EQ(viewer_->idles, 1);
  EXPECT_EQ(stub.starts(), 1);
  ASSERT_TRUE(viewer_->send(ctx, "CSE1"));
  EXPECT_EQ(finish().code(), kErrStopped) << finish().text();
}

TEST_F(ProviderRun, HardwareFailureUnderHdrEndsTheStream) {
  CaptureFunctions f = gdi();
  f.accelerated = [](const Context&, const Options&, int, bool, uint64_t) -> Result<Frame> {
    return fail(kErrGpuEncodeFailed, "0x80004001 stage 0");
  };
  Options o = opts("light");
  o.hdr = true;
  start(o, f);
  EXPECT_EQ(finish().code(), kErrGpuEncodeFailed);
  EXPECT_EQ(terminal_records(), 1);
}

TEST_F(ProviderRun, GdiLightRestartsItsEncoderOnModeChangesAndKeyFrameRequests) {
  StubPath stub(kStubVp8);
  // The provider's time passes only while it waits, so its work never looks slow: the capture
  // scale, and with it the encoder's size, stays put. Every start below is one the test caused.
  start(opts("direct", 20), gdi());
  Context ctx = limited();
  uint32_t seq = 0;
  bool failed = false;
  auto take = [&]() -> Frame {
    auto f = viewer_->next(ctx);
    if (!f) {
      // Ends every loop below: a frame of a codec none of them waits for.
      ADD_FAILURE() << f.error().text();
      failed = true;
      Frame none;
      none.codec = kCodecVP8;
      none.key = true;
      return none;
    }
    EXPECT_EQ(f->sequence, ++seq);
    EXPECT_EQ(f->width, 160);
    EXPECT_TRUE(viewer_->ack(ctx, f->sequence));
    return *f;
  };
  EXPECT_EQ(take().codec, kCodecRaw);
  EXPECT_EQ(stub.starts(), 0);  // "direct" never starts the encoder
  set_options(opts("light", 20));
  Frame f = take();
  for (int i = 0; i < 100 && f.codec == kCodecRaw; ++i) f = take();
  EXPECT_EQ(f.codec, kCodecVP8);
  EXPECT_TRUE(f.key);
  EXPECT_FALSE(take().key);
  EXPECT_EQ(stub.starts(), 1);
  // A key-frame request: the next frame comes from a new encoder.
  ASSERT_TRUE(viewer_->send(ctx, "CVK3"));
  f = take();
  for (int i = 0; i < 100 && !f.key; ++i) f = take();
  EXPECT_EQ(stub.starts(), 2);
  set_options(opts("direct", 20));
  f = take();
  for (int i = 0; i < 100 && !failed && f.codec != kCodecRaw; ++i) f = take();
  set_options(opts("light", 20));
  f = take();
  for (int i = 0; i < 100 && f.codec == kCodecRaw; ++i) f = take();
  EXPECT_TRUE(f.key);
  EXPECT_EQ(stub.starts(), 3);
  if (failed) return;  // TearDown ends the provider
  ASSERT_TRUE(viewer_->send(ctx, "CSE1"));
  EXPECT_EQ(finish().code(), kErrStopped);
}

TEST_F(ProviderRun, TerminalFramesAndStatistics) {
  Options o = opts("terminal-lossless");
  o.max_height = 720;
  start(o, gdi(false));
  Context ctx = limited();
  auto f = viewer_->next(ctx);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->codec, kCodecPNG);
  ASSERT_TRUE(viewer_->ack(ctx, 1));
  // The statistics record follows a frame one second after the start.
  for (uint32_t seq = 2; viewer_->stats.empty() && seq < 100; ++seq) {
    ASSERT_TRUE(viewer_->next(ctx));
    ASSERT_TRUE(viewer_->ack(ctx, seq));
  }
  ASSERT_FALSE(viewer_->stats.empty());
  EXPECT_NE(viewer_->stats[0].find("\"backend\":\" / PNG terminal lossless\""), std::string::npos)
      << viewer_->stats[0];
  ASSERT_TRUE(viewer_->send(ctx, "CSF1"));
  EXPECT_EQ(finish().code(), kErrPeerFailed);
  EXPECT_EQ(terminal_records(), 1);
}

TEST_F(ProviderRun, StartChecks) {
  {
    RunParams p(real_steady_clock(), system_clock());
    p.provider = true;
    p.source = "nonsense";
    auto pair = memory_channel_pair();
    EXPECT_EQ(run_ready_with_epoch(Context(), *pair.first, p, gdi()).code(), kErrProtocol);
    p.source = "primary";
    p.options = [] { return opts("light", 0); };
    EXPECT_FALSE(run_ready_with_epoch(Context(), *pair.first, p, gdi()).code().empty());
    p.options = [] { return opts("light"); };
    const char* old = std::getenv("PATH");
    const std::string keep = old ? old : "";
    ::setenv("PATH", "/nonexistent", 1);
    Error e = run_ready_with_epoch(Context(), *pair.first, p, gdi());
    ::setenv("PATH", keep.c_str(), 1);
    EXPECT_EQ(e.text(),
              "SCREEN_VIDEO_ENCODER_MISSING: install FFmpeg with libvpx or choose direct");
  }
}

// The kept connection sees the display change as a new connection for every lookup did, and
// its failures are the same.
TEST(StreamBounds, FollowTheDisplayOverOneConnection) {
  auto x = platform::testing::Xvfb::start(640, 480);
  ASSERT_TRUE(x) << x.error().text();
  auto bounds = stream_bounds();
  auto b = bounds("primary");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*b, (desktopcapture::Bounds{0, 0, 640, 480}));

  ASSERT_TRUE((*x)->set_monitors({platform::Monitor{platform::Rect{0, 0, 320, 480}, true},
                                  platform::Monitor{platform::Rect{320, 0, 320, 480}, false}}));
  b = bounds("primary");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (desktopcapture::Bounds{0, 0, 320, 480}));

  platform::testing::WindowSpec spec;
  spec.rect = platform::Rect{40, 30, 200, 150};
  auto w = platform::testing::TestWindow::create(spec);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE((*w)->wait_painted());
  const std::string id = desktopcapture::window_source_id((*w)->id(), uint32_t(::getpid()));
  auto fresh = desktopcapture::resolve_bounds(id);
  ASSERT_TRUE(fresh) << fresh.error().text();
  b = bounds(id);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*b, *fresh);

  ASSERT_TRUE((*w)->destroy());
  for (const std::string& gone : {id, std::string("window:zz:1"), std::string("screen:9")}) {
    auto kept = bounds(gone);
    auto once = desktopcapture::resolve_bounds(gone);
    ASSERT_FALSE(kept) << gone;
    ASSERT_FALSE(once) << gone;
    EXPECT_EQ(kept.error().code(), once.error().code()) << gone;
  }
  // A failure leaves nothing broken behind.
  b = bounds("primary");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width, 320);
}

}  // namespace
}  // namespace cadrem::screenvideo
