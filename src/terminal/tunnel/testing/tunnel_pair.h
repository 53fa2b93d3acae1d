// Both ends of a tunnel in one process, as their callers run them: console input through a
// pipe, the output recorded, the tokens relayed through the observers, and peers that stay on
// loopback (host candidates on 127.0.0.1, no ICE server). For tests and benchmarks.
#pragma once

#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/queue.h"
#include "peer/rtc/engine.h"
#include "terminal/tunnel/errors.h"
#include "terminal/tunnel/session.h"

namespace cadrem::tunnel::testing {

// Console input that the test types into.
class PipeInput {
 public:
  PipeInput() {
    if (::pipe(fds_) == 0) in_ = std::make_unique<FdInput>(fds_[0]);
  }
  ~PipeInput() {
    end();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  PipeInput(const PipeInput&) = delete;
  PipeInput& operator=(const PipeInput&) = delete;

  bool line(const std::string& text) {
    std::string s = text + "\n";
    return fds_[1] >= 0 && ::write(fds_[1], s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  void end() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  ConsoleInput* input() { return in_.get(); }

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<FdInput> in_;
};

class RecordingOutput final : public ConsoleOutput {
 public:
  Status write(std::string_view text) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(text);
    return ok();
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // The first write that begins with `prefix`, or nothing.
  std::string find(std::string_view prefix) {
    for (const auto& w : writes())
      if (w.starts_with(prefix)) return w;
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// One tunnel end running on a task of its own.
struct End {
  PipeInput in;
  RecordingOutput out;
  Queue<Event> events{16};
  std::future<Status> result;
  std::pair<Context, Canceler> cc = Context::with_cancel(Context());

  ~End() {
    cc.second();
    in.end();
    if (result.valid()) result.wait();
  }
  void start(std::vector<std::string> args, Feature feature, const RunOptions& options) {
    result = std::async(std::launch::async, [this, args, feature, options] {
      return run_with_events(
          cc.first, args, in.input(), &out, feature,
          [this](const Event& e) { (void)events.try_push(e); }, options);
    });
  }
  // The value of the next event of this kind (others are skipped), or nothing within 20 s.
  std::string wait_event(EventKind kind) {
    for (;;) {
      auto e = events.pop_for(std::chrono::seconds(20));
      if (!e) return {};
      if (e->kind == kind) return e->value;
    }
  }
  // The run's result; cancels it first when it has not ended within 30 s.
  Status finish(bool* timely = nullptr) {
    bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (timely) *timely = ended;
    if (!ended) cc.second();
    return result.get();
  }
};

// A loopback server that hands every connection to `serve` on a task of its own.
class LoopbackServer {
 public:
  using Serve = std::function<void(const std::shared_ptr<TcpConn>&)>;
  explicit LoopbackServer(Serve serve) {
    auto l = listen_tcp(Descriptor{4, {127, 0, 0, 1}, 0});
    if (!l) return;
    listener_ = std::move(*l);
    tasks_.spawn([this, serve = std::move(serve)] {
      for (;;) {
        auto c = listener_->accept();
        if (!c) return;
        auto conn = std::shared_ptr<TcpConn>(std::move(*c));
        {
          std::lock_guard lock(mu_);
          conns_.push_back(conn);
        }
        tasks_.spawn([conn, serve] { serve(conn); });
      }
    });
  }
  ~LoopbackServer() {
    if (listener_) listener_->close();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->close();
    }
    tasks_.join();
  }
  bool listening() const { return bool(listener_); }
  std::string endpoint() const {
    return listener_ ? format_endpoint(listener_->endpoint()) : std::string("invalid");
  }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::mutex mu_;
  std::vector<std::shared_ptr<TcpConn>> conns_;
  TaskGroup tasks_;
};

// A loopback server that echoes (or only reads) every connection.
class EchoServer : public LoopbackServer {
 public:
  explicit EchoServer(bool echo = true)
      : LoopbackServer([echo](const std::shared_ptr<TcpConn>& conn) {
          std::vector<uint8_t> buf(65536);
          for (;;) {
            auto n = conn->read(buf);
            if (!n) break;
            // A write may take only part of what it is given when the socket's buffer is full.
            for (ByteView left(buf.data(), echo ? *n : 0); !left.empty();) {
              auto w = conn->write(left);
              if (!w) return;
              left = left.subspan(*w);
            }
          }
          (void)conn->close_write();
        }) {}
};

// A port that was free a moment ago (SO_REUSEADDR lets a listener bind it again at once).
inline uint32_t free_port() {
  auto l = listen_tcp(Descriptor{4, {127, 0, 0, 1}, 0});
  return l ? (*l)->endpoint().port : 0;
}

class TunnelPair {
 public:
  TunnelPair() {
    options.entropy = &system_entropy();
    options.wall = &system_clock();
    options.loops.clock = &real_steady_clock();
    options.loops.entropy = &system_entropy();
    options.peer_options = [this]() -> Result<webrtcpeer::Options> {
      rtc::EngineConfig ec(real_steady_clock());
      ec.loopback_only = true;
      ec.disconnected_timeout = kIceDisconnectedTimeout;
      ec.failed_timeout = kIceFailedTimeout;
      ec.keep_alive_interval = kIceKeepAlive;
      CADREM_ASSIGN(auto engine, rtc::make_engine(ec));
      {
        std::lock_guard lock(mu_);
        engines_.push_back(engine);
      }
      webrtcpeer::Options o;
      o.api = engine;
      o.ice_servers = std::vector<std::string>{};
      return o;
    };
  }

  // Runs both ends up to the active state; the joiner listens on the returned port (0 when a
  // step did not come).
  uint32_t connect(const std::vector<std::string>& provide_args, Feature feature = kFeatureTcp) {
    std::vector<std::string> args = {"provide"};
    args.insert(args.end(), provide_args.begin(), provide_args.end());
    provider.start(args, feature, options);
    if (provider.wait_event(EventKind::kConsentPrompt).empty()) return 0;
    provider.in.line("y");
    std::string invitation = provider.wait_event(EventKind::kInvitation);
    if (invitation.empty()) return 0;
    uint32_t port = free_port();
    joiner.start({"join", "--listen", "127.0.0.1:" + std::to_string(port)}, feature, options);
    joiner.in.line(invitation);
    if (joiner.wait_event(EventKind::kConsentPrompt).empty()) return 0;
    joiner.in.line("yes");
    std::string answer = joiner.wait_event(EventKind::kAnswer);
    if (answer.empty()) return 0;
    provider.in.line(answer);
    joiner.wait_event(EventKind::kActive);
    provider.wait_event(EventKind::kActive);
    return port;
  }
  // How many peers were made so far.
  size_t peers_made() {
    std::lock_guard lock(mu_);
    return engines_.size();
  }

  RunOptions options;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<rtc::Engine>> engines_;  // outlive every peer

 public:
  End provider, joiner;  // after the engines: they end first
};

}  // namespace cadrem::tunnel::testing
