/*
 * Encodes pictures to VP8 by running ffmpeg as a child process and talking to it through pipes.
 * create finds the program, works out its arguments and starts it; encode converts RGBA to I420,
 * and encode_i420 writes one picture to the child's input and reads one IVF frame back from its
 * output. A separate task gathers the child's error output, which is added to the message when an
 * exchange fails. The end of the context, an expired deadline and close each kill the process, and
 * close also reaps it, with one mutex keeping the kill and the reaping apart.
 */
#include "screen/screenvideo/vp8_encoder.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/secret_bytes.h"
#include "core/task_group.h"
#include "screen/screenvideo/i420.h"

extern char** environ;

namespace cadrem::screenvideo {
namespace {

using RealClock = std::chrono::steady_clock;  // real clock: poll waits in real time
constexpr int kPipeBytes = 1 << 20;           // the usual most an unprivileged process may ask

bool runnable_file(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file passes, while a folder fails although it may
  // have the execute bit.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Takes the error number as an argument because posix_spawn returns its error instead of setting
// errno.
Error io_error(const std::string& what, int err) {
  return Error("IO_FAILED", what + ": " + std::strerror(err));
}

// Writes everything before the deadline. SIGPIPE is blocked on this thread for the write, and
// one raised by it is taken back, so a dead encoder is an error and not the end of the program.
Status write_all(int fd, ByteView data, RealClock::time_point deadline) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write belongs to somebody else and must be left alone at
  // the end.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  Status result = ok();
  size_t done = 0;
  while (done < data.size()) {
    // Rounded up, so a remainder of 0.4 ms polls for 1 ms instead of spinning with a timeout of 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - RealClock::now());
    if (left.count() <= 0) {
      result = std::unexpected(Error("IO_FAILED", "write: timed out"));
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      result = std::unexpected(io_error("write", errno));
      break;
    }
    if (r == 0) continue;
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = std::unexpected(io_error("write", errno));
      break;
    }
    done += size_t(n);
  }
  if (!was_pending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      // Takes the signal with a zero wait while it is still blocked; left pending, it would be
      // delivered as soon as the old mask is restored.
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

Status read_exact(int fd, uint8_t* buf, size_t n, RealClock::time_point deadline) {
  size_t done = 0;
  while (done < n) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - RealClock::now());
    if (left.count() <= 0) return std::unexpected(Error("IO_FAILED", "read: timed out"));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(io_error("read", errno));
    if (r == 0) continue;
    ssize_t got = ::read(fd, buf + done, n - done);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(io_error("read", errno));
    }
    // End of output before n bytes is an error here, typically because the child has exited.
    if (got == 0) return std::unexpected(Error("IO_FAILED", "read: end of output"));
    done += size_t(got);
  }
  return ok();
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Prefers an ffmpeg in the folder of the running program, then goes through PATH in order. Without
// PATH the loop runs once over an empty entry and the result is the missing-encoder error.
Result<std::string> vp8_executable() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::string beside = (self.parent_path() / "ffmpeg").string();
    if (runnable_file(beside)) return beside;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // An empty or relative entry names the working folder or a place under it: not trusted.
    if (!entry.empty() && entry.front() == '/') {
      const std::string candidate = std::string(entry) + "/ffmpeg";
      if (runnable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(kErrEncoderMissing, kEncoderMissingDetail);
}

// Without a requested rate, the bitrate follows the pixels per second: 1920 x 1080 x 30 is
// 62,208,000, which gives 12,441,600 bits a second, or 1,777,371 for "extreme". The lower bounds
// take over for small pictures: 320 x 200 x 30 / 5 is 384,000 and becomes 500,000.
std::vector<std::string> vp8_arguments(int width, int height, const Options& o, int threads) {
  const bool extreme = o.compression == "extreme";
  int64_t bitrate;
  if (o.bitrate_mbps > 0) {
    bitrate = o.bitrate_mbps * 1'000'000;
  } else if (extreme) {
    bitrate = std::max<int64_t>(int64_t(width) * height * o.fps / 35, 150'000);
  } else {
    bitrate = std::max<int64_t>(int64_t(width) * height * o.fps / 5, 500'000);
  }
  const std::string fps = std::to_string(o.fps);
  // Options before -i describe the input, later ones the output. No lag, no alternate reference
  // frames and flushed packets matter for correctness as well as speed: encode_i420 waits for one
  // frame after each picture, so an encoder that held frames back would run into the deadline. -g
  // equal to the frame rate asks for a key frame at least once a second.
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-probesize",
          "32",
          "-analyzeduration",
          "0",
          "-fpsprobesize",
          "0",
          "-f",
          "rawvideo",
          "-pixel_format",
          "yuv420p",
          "-video_size",
          std::to_string(width) + "x" + std::to_string(height),
          "-framerate",
          fps,
          "-i",
          "pipe:0",
          "-an",
          "-c:v",
          "libvpx",
          "-deadline",
          "realtime",
          "-cpu-used",
          "8",
          "-threads",
          std::to_string(threads),
          "-lag-in-frames",
          "0",
          "-auto-alt-ref",
          "0",
          "-g",
          fps,
          "-b:v",
          std::to_string(bitrate),
          "-crf",
          extreme ? "42" : "12",
          "-pix_fmt",
          "yuv420p",
          "-flush_packets",
          "1",
          "-f",
          "ivf",
          "pipe:1"};
}

int vp8_threads(int width, int height, int64_t fps, int processors) {
  constexpr int64_t kOneThread = int64_t(1920) * 1080 * 30;  // pixels a second
  const int64_t work =
      int64_t(std::max(width, 0)) * std::max(height, 0) * std::max<int64_t>(fps, 1);
  // Rounds up, so 1080p at 60 wants 2 threads and 3840 x 2160 at 30 wants 4. Half the processors
  // is the ceiling: with 4 of them the latter gets 2, and a single processor still gives 1.
  const int64_t wanted = (work + kOneThread - 1) / kOneThread;
  return int(std::clamp<int64_t>(std::min<int64_t>(wanted, processors / 2), 1, 8));
}

int vp8_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may use, which can be fewer than the
  // machine has. The count of online processors is the fallback if the call fails.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return int(std::max<long>(::sysconf(_SC_NPROCESSORS_ONLN), 1));
}

Result<std::unique_ptr<Vp8Encoder>> Vp8Encoder::create(const Context& ctx, int width, int height,
                                                       const Options& o,
                                                       std::chrono::nanoseconds watchdog) {
  CADREM_ASSIGN(std::string program, vp8_executable());
  CADREM_TRY(ctx.check());
  const int threads = vp8_threads(width, height, o.fps, vp8_processors());
  std::vector<std::string> args = vp8_arguments(width, height, o, threads);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  // O_CLOEXEC keeps these ends out of other programs started meanwhile. A leaked end could hold a
  // pipe open and delay its end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    return std::unexpected(io_error("pipe", e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Comes after the three dup2 actions, because it closes the descriptors they copy from.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe_default;
  sigemptyset(&none);
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  // A child inherits the signal mask and ignored signals, so it is given an empty mask and the
  // default SIGPIPE, whatever this process has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_default);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return std::unexpected(io_error("start " + program, rc));
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // A frame crosses the pipe in a few large writes rather than a hundred and more of 64 KiB,
  // each waking both processes. Where the system allows less, the default size stays.
  for (int fd : {in[1], out[0]}) ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
  std::unique_ptr<Vp8Encoder> e(new Vp8Encoder());
  // From here the object holds the process and the pipe ends, and its destructor gives them up
  // through close.
  e->pid_ = pid;
  e->watchdog_ = watchdog;
  e->in_ = in[1];
  e->out_ = out[0];
  const int err_fd = err[0];
  e->log_copier_.spawn([p = e.get(), err_fd] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(p->mu_);
      // Keeps the first kEncoderLogBytes and goes on reading after that; if the reading stopped, a
      // talkative child would block on a full pipe.
      const size_t room = kEncoderLogBytes - std::min(kEncoderLogBytes, p->log_.size());
      p->log_.append(buf, std::min(size_t(n), room));
    }
    ::close(err_fd);
  });
  // The process is bound to the caller's context: its end kills the process.
  e->on_cancel_ = ctx.after_func([p = e.get()] { p->kill_process(); });
  return e;
}

void Vp8Encoder::kill_process() {
  std::lock_guard lock(kill_mu_);
  // Once reaped, the process number may be given to another process, so the flag is tested under
  // the same lock that close holds while reaping.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

std::string Vp8Encoder::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

Result<Frame> Vp8Encoder::encode(ByteView rgba, int width, int height) {
  if (width <= 0 || height <= 0 || rgba.size() != size_t(width) * size_t(height) * 4 ||
      rgba.size() > kMaxFrameBytes) {
    return fail(kErrProtocol, "pixel count");
  }
  i420_.resize(i420_size(width, height));
  rgba_to_i420(rgba, width, height, i420_.data());
  auto f = encode_i420(i420_, width, height);
  // Wipes the converted picture whether or not the encoding succeeded; the buffer stays with the
  // object for the next frame.
  secure_wipe(i420_);
  return f;
}

Result<Frame> Vp8Encoder::encode_i420(ByteView i420, int width, int height) {
  // One deadline covers the whole exchange, the write and up to three reads, instead of a fresh
  // one for each step.
  const auto deadline = RealClock::now() + watchdog_;
  Frame f;
  f.codec = kCodecVP8;
  f.width = width;
  f.height = height;
  if (width <= 0 || height <= 0 || size_t(width) * size_t(height) * 4 > kMaxFrameBytes ||
      i420.size() != i420_size(width, height)) {
    return fail(kErrProtocol, "pixel count");
  }
  auto failed = [&](const Error& io) {
    // The watchdog's end: the process is killed, so later frames fail too.
    if (RealClock::now() >= deadline) kill_process();
    // "CODE: <the I/O error> <what the program said>", the I/O error kept as the cause.
    return Error::wrap(kErrEncoderFailed, Error(io.code(), io.detail() + " " + log()));
  };
  if (in_ < 0 || out_ < 0) return std::unexpected(failed(Error("IO_FAILED", "encoder closed")));
  if (auto st = write_all(in_, i420, deadline); !st) return std::unexpected(failed(st.error()));
  // The 32-byte IVF file header comes once, ahead of the first frame, and is read after the first
  // picture has been written.
  if (!header_) {
    uint8_t h[32];
    if (auto st = read_exact(out_, h, sizeof h, deadline); !st) {
      return std::unexpected(failed(st.error()));
    }
    if (std::memcmp(h, "DKIF", 4) != 0 || std::memcmp(h + 8, "VP80", 4) != 0) {
      return fail(kErrProtocol, "not an IVF stream");
    }
    header_ = true;
  }
  uint8_t fh[12];
  if (auto st = read_exact(out_, fh, sizeof fh, deadline); !st) {
    return std::unexpected(failed(st.error()));
  }
  // The first 4 of the 12 header bytes hold the frame size; the other 8 are the timestamp and go
  // unused.
  const uint32_t size = le32(fh);
  // Bounds the allocation below, and a size of at least 1 makes f.data[0] exist for the key-frame
  // test.
  if (size < 1 || size > kMaxFrameBytes) return fail(kErrProtocol, "IVF frame size");
  f.data.resize(size);
  if (auto st = read_exact(out_, f.data.data(), size, deadline); !st) {
    return std::unexpected(failed(st.error()));
  }
  f.key = (f.data[0] & 1) == 0;
  return f;
}

// The order matters. The kill comes before waitpid, which could otherwise wait for a child that is
// still running, and the log task is joined last because its read ends when the child's side of
// the pipe is gone. Setting the descriptors to -1 and reaped_ to true keeps a later call, such as
// the destructor's, from closing or reaping twice.
void Vp8Encoder::close() {
  on_cancel_.stop();
  kill_process();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  in_ = out_ = -1;
  {
    std::lock_guard lock(kill_mu_);
    if (pid_ > 0 && !reaped_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }
  log_copier_.join();
}

Vp8Encoder::~Vp8Encoder() { close(); }

}  // namespace cadrem::screenvideo
