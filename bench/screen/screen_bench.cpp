// A screen share in one process, pinned to two cores: provider and viewer run
// the stream's entry point over a real payload channel between two peers on
// loopback, "light" at 30 fps, capturing a 1920x1080 private X server that a
// client repaints whole every frame, and then a still one. The baseline, on the
// same cores in the same run: FFmpeg grabbing that screen into libx264
// (ultrafast, zerolatency) at 1080p30 for the hardware path; for the GDI path, FFmpeg encoding
// the painter's frames to VP8 with the encoder's own arguments, fed as fast as it takes them.
// Then the same on a GNOME Wayland desktop: a headless mutter at 1280x720 whose whole screen a
// Wayland client repaints with the same grid 30 times a second, captured through mutter's
// ScreenCast (the CPU path), against FFmpeg encoding those frames to VP8 at 1280x720.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <initializer_list>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/display/testing/xvfb.h"
#include "platform/files/testing/home.h"
#include "platform/wayland/testing/headless_mutter.h"
#include "screen/desktopdeps/capture_library.h"
#include "screen/screenvideo/gpu_reader.h"
#include "screen/screenvideo/i420.h"
#include "screen/screenvideo/run.h"
#include "screen/screenvideo/testing/payload_peers.h"
#include "screen/screenvideo/vp8_encoder.h"

extern char** environ;

using namespace cadrem;
using namespace cadrem::bench;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;
constexpr int kWaylandWidth = 1280, kWaylandHeight = 720;
constexpr auto kWarmup = 2s;
constexpr auto kWindow = 6s;

double ms_since(Steady::time_point t0, Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

// A small /proc file whole; empty when it cannot be read.
std::string read_small(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// CPU seconds of each child called `name` (the VP8 encoder runs as "ffmpeg") by process id. Only
// this process's own children are looked at: scanning all of /proc twenty times a second from the
// two cores the stream is pinned to took their time from the stream on a busy machine.
std::map<std::string, double> children_cpu(std::string_view name) {
  std::map<std::string, double> out;
  const long tick = sysconf(_SC_CLK_TCK);
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  std::vector<std::string> kids;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::istringstream list(read_small(std::string("/proc/self/task/") + e->d_name + "/children"));
    for (std::string pid; list >> pid;) kids.push_back(pid);
  }
  closedir(d);
  for (const std::string& pid : kids) {
    const std::string line = read_small("/proc/" + pid + "/stat");
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (line.compare(open + 1, close - open - 1, name) != 0) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) rest >> skip;  // fields 3 to 13 come before utime
    unsigned long long ut = 0, st = 0;
    rest >> ut >> st;
    out[pid] = double(ut + st) / double(tick);
  }
  return out;
}

// This process's CPU and its encoder children's over a window. Children are sampled while they
// run: one that has ended shows little in /proc as a zombie, so each keeps its highest figure.
class CpuMeter {
 public:
  void start() {
    self0_ = cpu_seconds();
    start_ = children_cpu("ffmpeg");
    peak_ = start_;
    run_ = true;
    thread_ = std::thread([this] {
      while (run_) {
        sample();
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  double stop() {
    sample();
    run_ = false;
    thread_.join();
    double total = cpu_seconds() - self0_;
    std::lock_guard lock(mu_);
    for (auto& [pid, s] : peak_) {
      auto it = start_.find(pid);
      total += s - (it == start_.end() ? 0 : it->second);
    }
    return total;
  }

 private:
  void sample() {
    auto now = children_cpu("ffmpeg");
    std::lock_guard lock(mu_);
    for (auto& [pid, s] : now) peak_[pid] = std::max(peak_[pid], s);
  }
  double self0_ = 0;
  std::map<std::string, double> start_, peak_;
  std::mutex mu_;
  std::atomic<bool> run_{false};
  std::thread thread_;
};

// The painter's colour of the cell at (x, y) in frame `frame`.
constexpr int kCell = 24;
uint32_t cell_colour(int x, int y, uint32_t frame) {
  const uint32_t v = uint32_t(x * 7 + y * 13) + frame * 40503u;
  return (v * 2654435761u) & 0xFFFFFF;
}

// Repaints the whole root window `fps` times a second with a grid of coloured
// cells that all change every frame, like a full-screen video would.
class Painter {
 public:
  void start() {
    stop_ = false;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~Painter() { stop(); }

 private:
  void run() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) die("painter connection");
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
    uint32_t frame = 0;
    auto next = Steady::now();
    while (!stop_) {
      for (int y = 0; y < kHeight; y += kCell) {
        for (int x = 0; x < kWidth; x += kCell) {
          const uint32_t colour = cell_colour(x, y, frame);
          xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
          xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(kCell), uint16_t(kCell)};
          xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
        }
      }
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      ++frame;
      next += std::chrono::microseconds(1'000'000 / kFps);
      std::this_thread::sleep_until(next);
    }
    xcb_disconnect(c);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  std::string backend;
  double fps = 0, cpu_per_frame_ms = 0, encode_ms = 0, latency_ms = 0;
  double hello_to_first_ms = 0, keyframe_ms = 0;
  // The Wayland compositor's CPU (mutter and PipeWire, children of this process) per viewer frame:
  // compositing and the copy into the stream's buffers. 0 on X11, whose server is not counted.
  double compositor_cpu_per_frame_ms = 0;
  // Where the provider's frames went in the window: the time between two frames handed to the
  // sender, and how many of those gaps missed the cadence by half an interval or more.
  double gap_ms = 0, capture_wait_ms = 0;
  size_t late_gaps = 0, gaps = 0;
  std::vector<screenvideo::Stats> seconds;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Figures share(const std::string& source) {
  auto [ctx, cancel] = Context::with_timeout(Context(), 120s, real_steady_clock());
  CancelOnExit end(cancel);
  screenvideo::testing::PayloadPeers peers;
  peers.connect(ctx);
  if (!peers.provider || !peers.viewer) die("peers");

  std::mutex mu;
  std::map<uint32_t, double> captured;            // sequence: capture instant, ms since start
  std::map<uint32_t, double> shown;               // sequence: arrival at the viewer
  std::vector<std::pair<double, double>> handed;  // provider: handed to the sender, capture wait
  std::vector<screenvideo::Stats> stats;
  std::vector<std::pair<double, bool>> viewer_frames;  // arrival, key
  const auto t0 = Steady::now();

  screenvideo::RunParams p(real_steady_clock(), system_clock());
  p.provider = true;
  p.source = source;
  p.options = [] {
    screenvideo::Options o = screenvideo::default_options();
    o.compression = "light";
    o.fps = kFps;
    return o;
  };
  p.frame = [&](const screenvideo::Frame& f) {
    // The path reports how long it took from the grab to here.
    const double at = ms_since(t0, Steady::now()) - f.encode_ms - f.convert_ms - f.driver_ms;
    std::lock_guard lock(mu);
    captured[f.sequence] = at;
    handed.emplace_back(ms_since(t0, Steady::now()), f.capture_wait_ms);
  };
  screenvideo::RunParams v(real_steady_clock(), system_clock());
  v.frame = [&](const screenvideo::Frame& f) {
    const double at = ms_since(t0, Steady::now());
    std::lock_guard lock(mu);
    shown[f.sequence] = at;
    viewer_frames.emplace_back(at, f.key);
  };
  v.stats = [&](const screenvideo::Stats& s) {
    std::lock_guard lock(mu);
    stats.push_back(s);
  };
  auto [vctx, stop_viewer] = Context::with_cancel(ctx);
  auto provider =
      std::async(std::launch::async, [&] { return screenvideo::run(ctx, *peers.provider, p); });
  auto viewer =
      std::async(std::launch::async, [&] { return screenvideo::run(vctx, *peers.viewer, v); });

  // The first frame (the VP8 path starts its encoder first), then a warm-up.
  Figures out;
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard lock(mu);
      if (!viewer_frames.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lock(mu);
    if (viewer_frames.empty()) {
      std::string why;
      if (provider.wait_for(0s) == std::future_status::ready) {
        const Error r = provider.get();
        why = ": the provider ended with " + r.text();
      }
      die("no frame within 30 s for " + source + why);
    }
    out.hello_to_first_ms = viewer_frames.front().first;
  }
  std::this_thread::sleep_for(kWarmup);
  const auto compositor_cpu = [] {
    double sum = 0;
    for (const char* name : {"mutter", "pipewire"}) {
      for (auto& [pid, cpu] : children_cpu(name)) sum += cpu;
    }
    return sum;
  };
  const double compositor0 = compositor_cpu();
  CpuMeter meter;
  meter.start();
  size_t frames0, stats0;
  {
    std::lock_guard lock(mu);
    frames0 = viewer_frames.size();
    stats0 = stats.size();
  }
  const auto w0 = Steady::now();
  // Half-way, the page's key-frame request.
  std::this_thread::sleep_for(kWindow / 2);
  const double asked = ms_since(t0, Steady::now());
  if (!peers.viewer->send(ctx, as_bytes("CVK3"))) die("CVK3");
  std::this_thread::sleep_for(kWindow / 2);
  const double cpu = meter.stop();
  const double compositor = compositor_cpu() - compositor0;
  const double window_s = std::chrono::duration<double>(Steady::now() - w0).count();
  stop_viewer();
  (void)viewer.get();
  (void)provider.get();
  peers.close();

  std::lock_guard lock(mu);
  const size_t frames = viewer_frames.size() - frames0;
  out.fps = double(frames) / window_s;
  out.cpu_per_frame_ms = frames ? cpu * 1000 / double(frames) : 0;
  out.compositor_cpu_per_frame_ms = frames ? compositor * 1000 / double(frames) : 0;
  for (auto [at, key] : viewer_frames) {
    if (key && at > asked) {
      out.keyframe_ms = at - asked;
      break;
    }
  }
  std::vector<double> lat, enc;
  for (auto& [seq, at] : shown) {
    auto it = captured.find(seq);
    if (it != captured.end() && at >= ms_since(t0, w0)) lat.push_back(at - it->second);
  }
  out.latency_ms = median(lat);
  for (size_t i = stats0; i < stats.size(); ++i) {
    out.seconds.push_back(stats[i]);
    enc.push_back(stats[i].encode_ms);
    out.backend = stats[i].backend;
  }
  out.encode_ms = median(enc);
  std::vector<double> gaps, waits;
  const double from = ms_since(t0, w0), interval = 1000.0 / kFps;
  for (size_t i = 1; i < handed.size(); ++i) {
    if (handed[i - 1].first < from) continue;
    gaps.push_back(handed[i].first - handed[i - 1].first);
    waits.push_back(handed[i].second);
    if (gaps.back() >= 1.5 * interval) ++out.late_gaps;
  }
  out.gaps = gaps.size();
  out.gap_ms = median(gaps);
  out.capture_wait_ms = median(waits);
  return out;
}

struct Baseline {
  double fps = 0, cpu_per_frame_ms = 0;
  int threads = 0;
};

Baseline ffmpeg_baseline(const std::string& display) {
  const std::string seconds =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kWindow).count());
  std::string log = "/tmp/screen-bench-ffmpeg-" + std::to_string(getpid()) + ".log";
  std::vector<std::string> args{"ffmpeg",
                                "-hide_banner",
                                "-nostdin",
                                "-loglevel",
                                "info",
                                "-f",
                                "x11grab",
                                "-framerate",
                                std::to_string(kFps),
                                "-video_size",
                                std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                "-i",
                                display,
                                "-t",
                                seconds,
                                "-c:v",
                                "libx264",
                                "-preset",
                                "ultrafast",
                                "-tune",
                                "zerolatency",
                                "-f",
                                "null",
                                "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ) != 0) die("ffmpeg spawn");
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("ffmpeg baseline failed, see " + log);
  }
  // The last progress line: "frame=  180 fps= 30 ...".
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto pos = all.rfind("frame=");
  if (pos == std::string::npos) die("ffmpeg wrote no progress, see " + log);
  const double frames = std::atof(all.c_str() + pos + 6);
  Baseline b;
  const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  b.fps = frames / std::chrono::duration<double>(kWindow).count();
  b.cpu_per_frame_ms = frames > 0 ? cpu * 1000 / frames : 0;
  std::remove(log.c_str());
  return b;
}

// FFmpeg with the VP8 encoder's arguments (and its thread count, on the same two cores) fed the
// painter's frames at `width` × `height` as fast as it takes them, converted to I420 beforehand as
// the encoder hands them over: the frame rate the GDI path could reach if the exchange, capture,
// conversion and sending cost nothing. With `rgba`, FFmpeg is given the RGBA and converts it
// itself, as the encoder had it do before.
Baseline vp8_baseline(int width, int height, bool rgba = false) {
  screenvideo::Options o = screenvideo::default_options();
  o.compression = "light";
  o.fps = kFps;
  const int threads = screenvideo::vp8_threads(width, height, kFps, screenvideo::vp8_processors());
  std::vector<std::string> args = screenvideo::vp8_arguments(width, height, o, threads);
  if (rgba) {
    auto it = std::find(args.begin(), args.end(), "-pixel_format");
    if (it == args.end() || ++it == args.end()) die("no -pixel_format in the encoder's arguments");
    *it = "rgba";
  }
  args.insert(args.begin(), "ffmpeg");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<Bytes> frames(8, Bytes(size_t(width) * height * 4));
  for (size_t n = 0; n < frames.size(); ++n) {
    uint8_t* p = frames[n].data();
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x, p += 4) {
        const uint32_t c = cell_colour(x / kCell * kCell, y / kCell * kCell, uint32_t(n));
        p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c), p[3] = 255;
      }
    }
    if (!rgba) {
      Bytes i420(screenvideo::i420_size(width, height));
      screenvideo::rgba_to_i420(frames[n], width, height, i420.data());
      frames[n] = std::move(i420);
    }
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipes");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);  // its broken pipe at the end
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ) != 0) die("ffmpeg spawn");
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    signal(SIGPIPE, SIG_IGN);
    for (size_t n = 0; !stop; ++n) {
      const Bytes& f = frames[n % frames.size()];
      for (size_t done = 0; done < f.size();) {
        const ssize_t w = ::write(in[1], f.data() + done, f.size() - done);
        if (w <= 0) return;
        done += size_t(w);
      }
    }
  });
  // Whole IVF frames as they come: the file header, then a 12-byte header before each frame.
  std::vector<Steady::time_point> at;
  std::vector<uint8_t> buf;
  size_t pos = 32;
  const auto until = Steady::now() + kWarmup + kWindow;
  uint8_t chunk[1 << 16];
  while (Steady::now() < until) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) die("VP8 baseline: FFmpeg ended");
    buf.insert(buf.end(), chunk, chunk + n);
    while (buf.size() >= pos + 12) {
      const uint32_t size = uint32_t(buf[pos]) | uint32_t(buf[pos + 1]) << 8 |
                            uint32_t(buf[pos + 2]) << 16 | uint32_t(buf[pos + 3]) << 24;
      if (buf.size() < pos + 12 + size) break;
      pos += 12 + size;
      at.push_back(Steady::now());
    }
  }
  stop = true;
  ::close(out[0]);
  ::close(in[1]);
  writer.join();
  ::kill(pid, SIGKILL);
  rusage ru{};
  int status = 0;
  wait4(pid, &status, 0, &ru);
  if (at.empty()) die("VP8 baseline: no frame");
  const auto from = at.front() + kWarmup;
  const size_t counted =
      size_t(std::count_if(at.begin(), at.end(), [&](auto t) { return t >= from; }));
  Baseline b;
  b.fps = double(counted) / std::chrono::duration<double>(at.back() - from).count();
  const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  b.cpu_per_frame_ms = cpu * 1000 / double(at.size());
  b.threads = threads;
  return b;
}

void print_seconds(const Figures& f) {
  for (const auto& s : f.seconds) {
    std::printf(
        "    actualFPS %5.1f  pacedFPS %5.1f  workMS %6.2f  encodeMS %6.2f  captureWaitMS %6.2f  "
        "mbps %6.2f  rtt %5.1f  scale %.2f\n",
        s.fps, s.paced_fps, s.work_ms, s.encode_ms, s.capture_wait_ms, s.mbps, s.rtt_ms, s.scale);
  }
}

// The GDI path against the VP8 baseline: it is paced to the requested rate, so the baseline
// counts for at most that.
void report_vp8(const Figures& f, const Baseline& b) {
  const double interval = 1000.0 / kFps;
  const double reachable = std::min(b.fps, double(kFps));
  std::printf("  ratio fps / min(VP8 baseline, %d): %.2f (target >= 0.9)\n", kFps,
              reachable > 0 ? f.fps / reachable : 0);
  std::printf("  ratio CPU per frame / VP8 baseline: %.2f\n",
              b.cpu_per_frame_ms > 0 ? f.cpu_per_frame_ms / b.cpu_per_frame_ms : 0);
  std::printf("  ratio latency / (2 intervals + encodeMS): %.2f (target <= 1)\n",
              f.latency_ms / (2 * interval + f.encode_ms));
}

void report(const char* name, const Figures& f, const Baseline* b) {
  std::printf("%s [%s]\n", name, f.backend.c_str());
  print_seconds(f);
  std::printf("  viewer fps %.1f, CPU per frame %.2f ms, median encodeMS %.2f\n", f.fps,
              f.cpu_per_frame_ms, f.encode_ms);
  std::printf(
      "  provider frames: median gap %.1f ms, median capture wait %.2f ms, "
      "gaps of 1.5 intervals or more %zu of %zu\n",
      f.gap_ms, f.capture_wait_ms, f.late_gaps, f.gaps);
  std::printf(
      "  hello to first frame %.0f ms, CVK3 to key frame %.0f ms, "
      "capture to viewer %.1f ms\n",
      f.hello_to_first_ms, f.keyframe_ms, f.latency_ms);
  if (f.compositor_cpu_per_frame_ms > 0) {
    std::printf("  compositor (mutter, PipeWire) CPU per frame %.2f ms, not in the ratios\n",
                f.compositor_cpu_per_frame_ms);
  }
  if (!b) return;
  const double interval = 1000.0 / kFps;
  std::printf("  ratio CPU per frame / baseline: %.2f (target <= 2)\n",
              b->cpu_per_frame_ms > 0 ? f.cpu_per_frame_ms / b->cpu_per_frame_ms : 0);
  std::printf("  ratio fps / baseline: %.2f (target >= 1)\n", b->fps > 0 ? f.fps / b->fps : 0);
  std::printf("  ratio latency / (interval + encodeMS): %.2f (target <= 1)\n",
              f.latency_ms / (interval + f.encode_ms));
}

// Pins this process (and what it starts from now on) to `cores`.
void pin(std::initializer_list<int> cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) die("pinning");
}

// The Wayland path: a headless mutter of its own, the test client painting the grid at 30 fps
// (as the X11 painter does), the desktop shared as a person shares it (the capture module refuses
// a Wayland session, so the CPU path captures), then the same still. The compositor renders in
// software here, where a desktop has a GPU: on this process's two cores it fell behind the
// client (a stream started after 9 s of painting had no frame within 2 s; unpinned, the first
// frame came in 0.7 s), so the session runs on two cores of its own and its CPU is shown apart.
void wayland_figures() {
  const bool apart = std::thread::hardware_concurrency() >= 4;
  if (apart) pin({2, 3});
  auto session = platform::testing::HeadlessMutter::start(kWaylandWidth, kWaylandHeight);
  if (!session) die(session.error().text());
  auto client = platform::testing::WaylandClient::start(**session, 0x3366cc);
  if (!client) die(client.error().text());
  if (apart) pin({0, 1});
  std::printf("Wayland: headless mutter %dx%d, its session on %s\n", kWaylandWidth, kWaylandHeight,
              apart ? "cores 2 and 3" : "the same two cores");
  const Baseline vp8 = vp8_baseline(kWaylandWidth, kWaylandHeight);
  std::printf(
      "baseline ffmpeg rawvideo I420 %dx%d + libvpx VP8, the encoder's arguments, %d thread(s): "
      "%.1f fps, CPU per frame %.2f ms\n",
      kWaylandWidth, kWaylandHeight, vp8.threads, vp8.fps, vp8.cpu_per_frame_ms);
  (*client)->send("grid 30");
  std::this_thread::sleep_for(500ms);
  const Figures moving = share("desktop");
  report("moving screen, Wayland (mutter ScreenCast) path", moving, nullptr);
  report_vp8(moving, vp8);
  (*client)->send("grid 0");
  const Figures still = share("desktop");
  report("still screen, Wayland (mutter ScreenCast) path", still, nullptr);
  report_vp8(still, vp8);
}

}  // namespace

// With the argument "hardware" only the baseline and the moving screen on the hardware path run:
// the figures with a target, quick enough to repeat on a busy machine. With "gdi", the same for the
// GDI path: the VP8 baseline and the moving screen. With "wayland", the Wayland path alone.
int main(int argc, char** argv) {
  const bool hardware_only = argc > 1 && std::string_view(argv[1]) == "hardware";
  const bool gdi_only = argc > 1 && std::string_view(argv[1]) == "gdi";
  const bool wayland_only = argc > 1 && std::string_view(argv[1]) == "wayland";
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  CPU_SET(1, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) die("pinning to two cores");
  ::unsetenv(screenvideo::kTestLibraryVariable);
  platform::testing::TempHome home;
  auto x = platform::testing::Xvfb::start(kWidth, kHeight);
  if (!x) die(x.error().text());
  if (!desktopdeps::capture_library()) die("capture module");
  if (wayland_only) {
    wayland_figures();
    return 0;
  }

  Painter painter;
  painter.start();
  std::this_thread::sleep_for(500ms);
  if (!gdi_only) {
    const Baseline base = ffmpeg_baseline((*x)->name());
    std::printf(
        "baseline ffmpeg x11grab + libx264 ultrafast/zerolatency: %.1f "
        "fps, CPU per frame %.2f ms\n",
        base.fps, base.cpu_per_frame_ms);
    const Figures hw = share("primary");
    report("moving screen, hardware path", hw, &base);
    if (hardware_only) return 0;
  }
  const Baseline vp8 = vp8_baseline(kWidth, kHeight);
  std::printf(
      "baseline ffmpeg rawvideo I420 + libvpx VP8, the encoder's arguments, %d thread(s): "
      "%.1f fps, CPU per frame %.2f ms\n",
      vp8.threads, vp8.fps, vp8.cpu_per_frame_ms);
  const Baseline vp8_rgba = vp8_baseline(kWidth, kHeight, true);
  std::printf(
      "  for comparison, FFmpeg converting RGBA itself (-pixel_format rgba): %.1f fps, CPU per "
      "frame %.2f ms\n",
      vp8_rgba.fps, vp8_rgba.cpu_per_frame_ms);
  const Figures gdi = share("region:0:0:1920:1080");
  report("moving screen, GDI path", gdi, nullptr);
  report_vp8(gdi, vp8);
  if (gdi_only) return 0;
  painter.stop();
  const Figures hw_still = share("primary");
  report("still screen, hardware path", hw_still, nullptr);
  const Figures gdi_still = share("region:0:0:1920:1080");
  report("still screen, GDI path", gdi_still, nullptr);
  report_vp8(gdi_still, vp8);
  wayland_figures();
  return 0;
}
