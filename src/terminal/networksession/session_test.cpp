// Network sharing end to end: two sides over a real payload channel between two loopback peers,
// and one side against a scripted peer on an in-memory channel for what a real peer never sends.
#include "terminal/networksession/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "core/random.h"
#include "core/testing_carriers.h"
#include "peer/payload/channel.h"
#include "peer/webrtcpeer/testing/peer_pair.h"
#include "terminal/networkbinding/bindings.h"
#include "terminal/networkbinding/tcp.h"
#include "terminal/networkconfig/records.h"
#include "terminal/networksession/adapter.h"
#include "terminal/networksession/errors.h"
#include "terminal/tunnel/testing/pattern_download.h"

namespace cadrem::networksession {
namespace {

using namespace std::chrono_literals;
using networkbinding::TcpConn;
using networkbinding::TcpListener;
using tunnel::testing::Download;
using tunnel::testing::pattern;

// The predicate is tested before the clock, so it runs at least once even with a zero limit, and
// then about every 10 ms. A predicate that blocks can carry the call past `within`, because the
// limit is checked between tests.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = 20s) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A local target that hands every connection to `serve` on a thread of its own.
class LoopbackTarget {
 public:
  using Serve = std::function<void(const std::shared_ptr<TcpConn>&)>;
  // Port 0 lets the system pick a free port, which `address` reports afterwards. The accept thread
  // starts in the body, when the mutex and both vectors it uses have been constructed.
  explicit LoopbackTarget(Serve serve) {
    listener_ = std::move(*TcpListener::listen("127.0.0.1", 0, real_steady_clock()));
    accept_ = std::jthread([this, serve = std::move(serve)] {
      for (;;) {
        auto c = listener_->accept();
        if (!c) return;
        std::shared_ptr<TcpConn> conn = std::move(*c);
        // The lock covers both vectors, so the destructor finds each connection together with its
        // worker.
        std::lock_guard l(mu_);
        conns_.push_back(conn);
        // The worker holds its own copies of the connection and of `serve`, so neither depends on
        // the accept loop's locals.
        workers_.emplace_back([conn, serve] { serve(conn); });
      }
    });
  }
  ~LoopbackTarget() {
    // The order matters. Closing the listener ends the accept loop, and joining that thread means
    // no connection or worker can be added later. Closing the connections then ends reads the
    // workers are blocked in, so they can be joined.
    listener_->close();
    accept_.join();
    std::lock_guard l(mu_);
    for (auto& c : conns_) c->close();
    // Destroying a jthread joins it. The workers never take `mu_`, so waiting for them under the
    // lock cannot deadlock.
    workers_.clear();
  }
  std::string address() const { return listener_->address(); }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::jthread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<TcpConn>> conns_;
  std::vector<std::jthread> workers_;
};

// A target that echoes what it reads and, once its input ends, sends "done" and closes.
class EchoTarget : public LoopbackTarget {
 public:
  // The closing "done" can come back only if the end of the client's input reached the target
  // while the way back was still open, which is how the tests see that a half-close works.
  EchoTarget()
      : LoopbackTarget([](const std::shared_ptr<TcpConn>& conn) {
          std::vector<uint8_t> buf(64 * 1024);
          for (;;) {
            auto n = conn->read(buf);
            if (!n || *n == 0) break;
            if (!conn->write(ByteView(buf.data(), *n))) return;
          }
          (void)conn->write(as_bytes("done"));  // the peer may have gone already
          conn->close();
        }) {}
};

// The drain limit falls from 30 s to 5 s, so a bridge whose other direction hangs ends well inside
// the 20 s most waits here allow. Without keep-alives the multiplexer sends no periodic traffic of
// its own.
Settings quick() {
  Settings s;
  s.drain_timeout = 5s;
  s.mux.enable_keepalive = false;
  return s;
}

// Builds an edit against the state in `now`: both version numbers are taken from it, and the whole
// service is copied before `change` runs, so fields the caller leaves alone keep their current
// values. At version 3 the id is "edit-3". An index outside the services throws from `at`.
std::string edit_json(const networkconfig::Snapshot& now, size_t index,
                      std::function<void(networkconfig::Service&)> change) {
  networkconfig::Request r;
  r.id = "edit-" + std::to_string(now.version);
  r.kind = networkconfig::RequestKind::kEdit;
  r.version = now.version;
  r.grant_version = now.grant_version;
  r.index = static_cast<int64_t>(index);
  r.service = now.services.at(index);
  change(r.service);
  return networkconfig::to_json(r);
}

// Both sides over a payload channel between two real peers on 127.0.0.1.
class Sharing {
 public:
  // With `fixed_port`, the joiner's user moves the first listener there before approving.
  explicit Sharing(std::vector<std::string> targets, Settings settings = quick(),
                   uint16_t fixed_port = 0)
      : targets_(std::move(targets)),
        provider_control(true, targets_, &provider_monitor),
        joiner_control(false, {}, &joiner_monitor) {
    pair_.connect();
    auto secret = random_secret(32);
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 60s, real_steady_clock());
    ctx_ = ctx;
    cancel_ = cancel;
    // The two opens run at the same time, the joiner's on a second thread, so neither has to
    // return before the other begins.
    auto j = std::async(std::launch::async, [&] {
      return payload::Channel::open(ctx_, pair_.joiner, secret.view(), payload::kRoleJoiner,
                                    system_entropy(), real_steady_clock());
    });
    auto p = payload::Channel::open(ctx_, pair_.initiator, secret.view(), payload::kRoleInitiator,
                                    system_entropy(), real_steady_clock());
    // The joiner's result is collected before either is checked, so the early return below leaves
    // no open running that still refers to the locals here.
    auto jr = j.get();
    EXPECT_TRUE(p && jr);
    // After this return neither run exists and both futures are invalid, which is why the
    // destructor asks `valid()` first.
    if (!p || !jr) return;
    provider_channel_ = *p;
    joiner_channel_ = *jr;

    provider_cb_.approve = [](const std::vector<Mapping>&) { return ok(); };
    // Called on the joiner's run thread from `start_mux`, hence the lock. Until then `local`
    // returns an empty string, which the constructor uses as its sign that the session is not up
    // yet.
    joiner_cb_.active = [this](const std::vector<Mapping>& m) {
      std::lock_guard l(mu_);
      mappings_ = m;
    };
    if (fixed_port != 0) {
      joiner_cb_.setup = [fixed_port](const std::vector<Mapping>& shown,
                                      const Callbacks::Configure& configure) -> Status {
        // Zero keeps a listener where it is, so only the first one moves.
        std::vector<uint16_t> ports(shown.size(), 0);
        ports[0] = fixed_port;
        CADREM_ASSIGN(auto moved, configure(ports));
        EXPECT_EQ(moved[0].local, "127.0.0.1:" + std::to_string(fixed_port));
        ports[0] = 0;
        ports.push_back(1);  // one port too many: refused, nothing moves
        EXPECT_FALSE(configure(ports));
        return ok();
      };
    }
    joiner_cb_.update = [this](size_t i, const std::string& status) {
      std::lock_guard l(mu_);
      updates_.push_back(std::to_string(i) + " " + status);
    };
    // Each side gets a child context of its own: `stop` can end one run and leave the other to
    // notice, while cancelling the parent in the destructor ends both.
    auto [pctx, pcancel] = Context::with_cancel(ctx_);
    auto [jctx, jcancel] = Context::with_cancel(ctx_);
    stop_provider_ = pcancel;
    stop_joiner_ = jcancel;
    // The settings and the context are copied because the run goes on after this constructor has
    // returned. The channel, callbacks, control and monitor are members, used by reference until
    // the run ends.
    provider_ = std::async(std::launch::async, [this, settings, pctx] {
      return run_managed(pctx, *provider_channel_, "tunnel", true, targets_, provider_cb_,
                         &provider_control, &provider_monitor, real_steady_clock(), settings);
    });
    joiner_ = std::async(std::launch::async, [this, settings, jctx] {
      return run_managed(jctx, *joiner_channel_, "tunnel", false, {}, joiner_cb_, &joiner_control,
                         &joiner_monitor, real_steady_clock(), settings);
    });
    // Wait for the joiner's mappings, so a test can dial as soon as the constructor returns. This
    // needs at least one target.
    EXPECT_TRUE(eventually([&] { return !local(0).empty(); }));
    // Known mappings do not show that the control stream works: `join` opens it after the `active`
    // callback has run. It is therefore awaited separately, before a test sends edits.
    EXPECT_TRUE(eventually([&] { return joiner_control.snapshot().supported; }));
  }
  ~Sharing() {
    // Both runs must be over before any member goes, since they use the channels, controls and
    // callbacks by reference. The futures' own destructors would wait too late: `mu_`, `mappings_`
    // and `updates_` are declared after them and would already be destroyed. A side whose result
    // `finished` has taken is skipped.
    cancel_();
    if (provider_.valid()) provider_results = provider_.get();
    if (joiner_.valid()) (void)joiner_.get();  // the context ended it
  }

  // One side's owner ends its run and then closes its channel, as a stop does; the side's own
  // result.
  Status stop(bool provider) {
    (provider ? stop_provider_ : stop_joiner_)();
    // The result is awaited before the channel closes because the run sends its closing go-away in
    // `finish`, just before it returns. Closing the channel first would make an orderly stop look
    // like a lost link.
    Status st = finished(provider);
    drop_channel(provider);
    return st;
  }
  // One side's payload channel goes away under its run, as a lost link does.
  void drop_channel(bool provider) {
    (void)(provider ? provider_channel_ : joiner_channel_)->close();
  }
  // The side's result, within a bound.
  Status finished(bool provider) {
    // `get` uses up the future, so a side's result can be taken once. After a timeout the future
    // stays valid, and the destructor still waits for the run.
    auto& f = provider ? provider_ : joiner_;
    if (f.wait_for(20s) != std::future_status::ready) return fail("TEST_RUN_HANGS");
    return f.get();
  }

  // Empty both before the session is active and for an index without a mapping.
  std::string local(size_t i) {
    std::lock_guard l(mu_);
    return i < mappings_.size() ? mappings_[i].local : "";
  }
  std::vector<std::string> updates() {
    std::lock_guard l(mu_);
    return updates_;
  }
  bool has_event(Monitor& m, const std::string& kind) {
    for (const auto& e : m.snapshot().events)
      if (e.kind == kind) return true;
    return false;
  }
  // Plays the local program that connects to the joiner's listener. A connection the session
  // refuses is accepted first and closed or reset afterwards, so a successful dial says nothing
  // about the target; tests go on to read from it.
  std::unique_ptr<TcpConn> dial(size_t i) {
    auto c = networkbinding::dial_tcp(Context(), local(i), 5s, real_steady_clock());
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }
  // Takes the snapshot at the moment of the call, so consecutive edits each carry the version then
  // current.
  Status provider_edit(size_t i, std::function<void(networkconfig::Service&)> change) {
    return provider_control.command(edit_json(provider_control.snapshot(), i, change));
  }

  Monitor provider_monitor{system_clock(), real_steady_clock()};
  Monitor joiner_monitor{system_clock(), real_steady_clock()};
  std::optional<Status> provider_results;

 private:
  webrtcpeer::testing::PeerPair pair_;
  std::vector<std::string> targets_;

 public:
  // These must stay below `targets_` and the monitors. Members are constructed in the order of
  // declaration, and the constructor hands those to the controls.
  Control provider_control, joiner_control;

 private:
  Context ctx_;
  Canceler cancel_, stop_provider_, stop_joiner_;
  std::shared_ptr<payload::Channel> provider_channel_, joiner_channel_;
  Callbacks provider_cb_, joiner_cb_;
  std::future<Status> provider_, joiner_;
  std::mutex mu_;
  std::vector<Mapping> mappings_;
  std::vector<std::string> updates_;
};

// Reads to the end of the stream, within a generous limit.
std::string read_all(TcpConn& c) {
  // One limit for the whole read, not for each call. An error returns what has arrived just as an
  // end of stream does, so callers check the content.
  c.set_read_deadline(std::chrono::steady_clock::now() + 60s);
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = c.read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

// True when the connection ends without a byte.
bool closed_unanswered(TcpConn& c) {
  // A reset counts as well as an orderly end: the joiner closes a connection it turns away itself,
  // and resets one whose target was not reached.
  c.set_read_deadline(std::chrono::steady_clock::now() + 20s);
  uint8_t b[1];
  auto n = c.read(b);
  return !n || *n == 0;
}

TEST(NetworkSharing, EchoesThroughTheJoinersListenerWithHalfClose) {
  EchoTarget echo;
  uint16_t port = 0;
  {
    // The inner scope gives the port up again before the joiner's listener is moved to it.
    auto l =
        TcpListener::listen("127.0.0.1", 0, real_steady_clock());  // a free port, found at run time
    ASSERT_TRUE(l);
    port = (*l)->port();
  }
  Sharing s({echo.address()}, quick(), port);
  EXPECT_EQ(s.local(0), "127.0.0.1:" + std::to_string(port));
  auto c = s.dial(0);
  ASSERT_TRUE(c);
  // 10 MiB, so the data passes the bridge's 32 KiB buffer at least 320 times. `i * 7` alone
  // repeats every 256 bytes and would hide a missing block; the second term adds one every 4093
  // bytes, so losing 32 KiB shifts the values that follow by 8 or 9.
  std::string sent(10 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4093);
  // Writing needs its own thread because the echo comes back meanwhile. If nobody read it until
  // all was sent, the buffers on the way could fill and stall both directions.
  std::jthread writer([&] {
    ASSERT_TRUE(c->write(as_bytes(sent)));
    ASSERT_TRUE(c->close_write());  // the target sees its end and still replies
  });
  const std::string back = read_all(*c);
  writer.join();
  // The four extra bytes are the target's "done".
  ASSERT_EQ(back.size(), sent.size() + 4);
  EXPECT_TRUE(back.compare(0, sent.size(), sent) == 0);
  EXPECT_EQ(back.substr(sent.size()), "done");

  // The client sees its end of stream before the joiner's bridge has finished draining and
  // reported "ready", so the second update is awaited.
  ASSERT_TRUE(eventually([&] { return s.updates().size() >= 2; }));
  EXPECT_EQ(s.updates(), (std::vector<std::string>{"0 connected", "0 ready"}));
  auto t = s.joiner_monitor.snapshot();
  // The counts are the joiner's view: sent is what went towards the target. The two header bytes
  // and the acknowledgement are not in them, as they are written to the stream directly and not
  // through the metered writer.
  EXPECT_EQ(t.ports[echo.address()].sent, sent.size());
  EXPECT_EQ(t.ports[echo.address()].received, sent.size() + 4);
  EXPECT_TRUE(eventually([&] { return s.has_event(s.provider_monitor, "stream-closed"); }));
}

// The peer of a side that its owner stopped ends in order; a link lost without the peer's
// go-away stays a failure.
TEST(NetworkSharing, APeersStopEndsTheSessionInOrderAndALostLinkDoesNot) {
  EchoTarget echo;
  for (bool provider_stops : {true, false}) {
    SCOPED_TRACE(provider_stops ? "the provider stops" : "the joiner stops");
    Sharing s({echo.address()});
    // The stopped side reports its own context's reason: `ended` turns to the peer's go-away only
    // while the owner's context is still live.
    Status own = s.stop(provider_stops);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().code(), kContextCanceled);
    // The other side's context was not cancelled. It sees the multiplexer closed after a go-away,
    // which `ended` turns into the end-of-stream code.
    Status peer = s.finished(!provider_stops);
    ASSERT_FALSE(peer);
    EXPECT_EQ(peer.error().code(), kEndOfStream) << peer.error().text();
  }
  for (bool provider_drops : {true, false}) {
    SCOPED_TRACE(provider_drops ? "the provider's link drops" : "the joiner's link drops");
    Sharing s({echo.address()});
    // Neither context is cancelled here, and the channel goes before any go-away could cross it.
    // Both sides must therefore fail with some other code; which one is left open.
    s.drop_channel(provider_drops);
    for (bool side : {true, false}) {
      Status st = s.finished(side);
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().code(), kEndOfStream) << st.error().text();
    }
  }
}

// Sends `size` bytes of the pattern to every connection, then ends its side, or with `reset`
// resets the connection instead.
class PatternTarget : public LoopbackTarget {
 public:
  // Writes in 64 KiB chunks and cuts the last one to what remains: 100,000 bytes would go out as
  // 65,536 and 34,464.
  PatternTarget(size_t size, bool reset)
      : LoopbackTarget([size, reset](const std::shared_ptr<TcpConn>& conn) {
          Bytes chunk(65536);
          for (size_t off = 0; off < size; off += chunk.size()) {
            // The pattern follows the offset in the whole stream, not in the chunk, so a lost or
            // repeated chunk shows at the reader.
            for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(off + i);
            if (!conn->write(ByteView(chunk).first(std::min(chunk.size(), size - off)))) return;
          }
          if (reset) {
            // A reset can discard bytes already written but not yet delivered, so the reader may
            // get less than `size`.
            conn->reset();
            return;
          }
          if (!conn->close_write()) return;
          // Takes in whatever the client still sends until it ends its side. A read error becomes
          // 0 and ends the loop as well.
          uint8_t sink[4096];
          while (conn->read(sink).value_or(0) > 0) {
          }
        }) {}
};

// The shared reader, on the port of a local address "host:port".
Download download(const std::string& local, size_t first, std::chrono::milliseconds pause) {
  return tunnel::testing::download(
      static_cast<uint32_t>(std::stoi(local.substr(local.rfind(':') + 1))), first, pause);
}

TEST(NetworkSharing, DownloadToAReaderThatPausesArrivesWhole) {
  constexpr size_t kSize = 12 << 20;
  PatternTarget target(kSize, false);
  Sharing s({target.address()});
  // The three downloads share one session, so each also shows that the one before it left the
  // session usable.
  for (auto pause : {300ms, 1500ms, 5000ms}) {
    Download d = download(s.local(0), 1 << 20, pause);
    // An `end` of 0 is an orderly end of stream; otherwise it is the errno the reader stopped
    // with.
    EXPECT_EQ(d.end, 0) << std::strerror(d.end) << " after " << pause.count() << " ms";
    EXPECT_EQ(d.bytes, kSize) << "after " << pause.count() << " ms";
    EXPECT_TRUE(d.identical);
  }
}

TEST(NetworkSharing, ATargetThatResetsResetsTheLocalProgram) {
  PatternTarget target(2 << 20, true);
  Sharing s({target.address()});
  Download d = download(s.local(0), 0, 0ms);
  // The reset crosses both bridges: the provider's read from the target fails and resets the
  // stream, and the joiner's stream read then fails with something other than an end of file, so
  // it resets the local connection. An orderly close here would pass a cut download off as
  // complete.
  EXPECT_EQ(d.end, ECONNRESET) << std::strerror(d.end) << " after " << d.bytes << " bytes";
  // How much arrives before the reset varies, so the size has just an upper bound, but what did
  // arrive must match the pattern.
  EXPECT_LE(d.bytes, size_t{2} << 20);
  EXPECT_TRUE(d.identical);
}

TEST(NetworkSharing, RefusedStreamsAreReportedUnreachable) {
  EchoTarget echo;
  auto gone = TcpListener::listen("127.0.0.1", 0, real_steady_clock());
  ASSERT_TRUE(gone);
  const std::string dead = (*gone)->address();
  // This is the `unique_ptr`'s reset: it destroys the listener and leaves an address that was free
  // a moment ago.
  gone->reset();  // nobody listens there any more
  Sharing s({echo.address(), dead});

  // Nothing listens behind target 1: the provider answers 0.
  auto c = s.dial(1);
  ASSERT_TRUE(c);
  EXPECT_TRUE(closed_unanswered(*c));
  EXPECT_TRUE(eventually([&] { return s.has_event(s.provider_monitor, "unreachable"); }));

  // A paused target is refused by configuration, answered 2.
  ASSERT_TRUE(s.provider_edit(0, [](auto& svc) { svc.paused = true; }));
  c = s.dial(0);
  ASSERT_TRUE(c);
  EXPECT_TRUE(closed_unanswered(*c));
  EXPECT_TRUE(eventually([&] { return s.has_event(s.provider_monitor, "config-blocked"); }));
  EXPECT_TRUE(s.has_event(s.joiner_monitor, "unreachable"));

  // With a limit of one connection, a second is refused while the first is bridged.
  ASSERT_TRUE(s.provider_edit(0, [](auto& svc) {
    // The edit starts from the current service, which is still paused from the step above, so the
    // pause has to be lifted along with setting the limit.
    svc.paused = false;
    svc.max_connections = 1;
  }));
  auto first = s.dial(0);
  ASSERT_TRUE(first && first->write(as_bytes("a")));
  uint8_t b[1];
  first->set_read_deadline(std::chrono::steady_clock::now() + 20s);
  // The echoed byte proves that the first connection is bridged and holds the single admission
  // before the second one dials.
  ASSERT_EQ(first->read(b).value_or(0), 1u);
  auto second = s.dial(0);
  ASSERT_TRUE(second);
  EXPECT_TRUE(closed_unanswered(*second));
  ASSERT_TRUE(first->close_write());
  // The "a" was read above, so "done" is all that is left.
  EXPECT_EQ(read_all(*first), "done");
  // Released: the next one is admitted again.
  ASSERT_TRUE(eventually([&] {
    // The provider releases an admission after its bridge has returned, later than the client sees
    // the end. The probe itself takes the one place when it succeeds and must give it back at
    // once, or the third connection would be refused.
    auto a = s.provider_control.admit(0);
    if (a.admitted) a.release();
    return a.admitted;
  }));
  auto third = s.dial(0);
  ASSERT_TRUE(third && third->write(as_bytes("c")));
  third->set_read_deadline(std::chrono::steady_clock::now() + 20s);
  EXPECT_EQ(third->read(b).value_or(0), 1u);

  // The joiner's user pausing locally closes new connections on the joiner itself.
  networkconfig::Request lp;
  lp.id = "lp";
  lp.kind = networkconfig::RequestKind::kLocalPause;
  lp.index = 1;
  lp.service.paused = true;
  // This goes to the joiner's own control. `join` asks it right after accepting a connection,
  // before it takes a slot or opens a stream, so the provider is not involved.
  ASSERT_TRUE(s.joiner_control.command(networkconfig::to_json(lp)));
  c = s.dial(1);
  ASSERT_TRUE(c);
  EXPECT_TRUE(closed_unanswered(*c));
}

TEST(NetworkSharing, IdleTargetConnectionFails) {
  EchoTarget echo;
  Sharing s({echo.address()});
  // The edit has to come before the dial: a bridge gets its idle time from its admission and keeps
  // it to the end.
  ASSERT_TRUE(s.provider_edit(0, [](auto& svc) { svc.idle_seconds = 1; }));
  auto c = s.dial(0);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write(as_bytes("x")));
  uint8_t b[1];
  c->set_read_deadline(std::chrono::steady_clock::now() + 20s);
  ASSERT_EQ(c->read(b).value_or(0), 1u);
  // The provider's connection last pushed its deadline ahead around the time the echo was on its
  // way back, slightly before this point. The lower bound below is therefore 900 ms rather than
  // the full second.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_unanswered(*c));  // nothing moves for a second: the bridge ends
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST(NetworkSharing, ThirtyThirdLocalConnectionIsClosed) {
  EchoTarget echo;
  Sharing s({echo.address()});
  std::vector<std::unique_ptr<TcpConn>> held;
  // 32 is `kBridgeSlots`. The byte echoed on each connection shows that it really occupies a slot
  // before the next one is dialled.
  for (int i = 0; i < 32; ++i) {
    auto c = s.dial(0);
    ASSERT_TRUE(c && c->write(as_bytes("p")));
    uint8_t b[1];
    c->set_read_deadline(std::chrono::steady_clock::now() + 20s);
    ASSERT_EQ(c->read(b).value_or(0), 1u) << i;  // bridged
    held.push_back(std::move(c));
  }
  // The dial succeeds because the listener accepts first; then `take_slot` fails and the joiner
  // closes the connection.
  auto extra = s.dial(0);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(closed_unanswered(*extra));
  held.pop_back();  // one ends: its place is free again
  // The slot is freed when the bridge has wound down, some time after the client's close, so new
  // connections are tried until one is echoed. A refused attempt may still manage its write, so
  // the read decides. Its 2 s limit leaves room for further attempts within the 20 s.
  ASSERT_TRUE(eventually([&] {
    auto c = s.dial(0);
    if (!c || !c->write(as_bytes("q"))) return false;
    uint8_t b[1];
    c->set_read_deadline(std::chrono::steady_clock::now() + 2s);
    return c->read(b).value_or(0) == 1;
  }));
}

// --- One side against a scripted peer ---------------------------------------------------------

struct Scripted {
  // What one end sends arrives at the other. The session under test runs on the first end and the
  // test speaks on the second.
  testing::MemoryCarrier::Pair carriers = testing::MemoryCarrier::pair();
  testing::MemoryCarrier& ours() { return *carriers.first; }
  testing::MemoryCarrier& peer() { return *carriers.second; }
  std::string next(const Context& ctx) {
    auto m = peer().incoming().pop_for(ctx, 10s);
    return m ? std::string(m->chars()) : "<none>";
  }
  void say(const Context& ctx, std::string_view text) {
    ASSERT_TRUE(peer().send(ctx, as_bytes(text)));
  }
};

TEST(NetworkSharing, HandshakeIsExactAndRefusesStrangers) {
  const std::string p_role = "cadrem.desktop.network.v1/ssh/provide";
  const std::string j_role = "cadrem.desktop.network.v1/ssh/join";
  struct Case {
    const char* name;
    bool provider;
    std::vector<std::string> script;  // what the scripted peer says, in order
    std::vector<std::string> expect;  // what the side under test says
    std::string_view code;
  } cases[] = {
      {"provider: reply with the provider role", true, {p_role}, {p_role}, kProtocolInvalid},
      {"provider: other approval",
       true,
       {j_role, "NETWORK_APPROVE"},
       {p_role, R"(["127.0.0.1:9"])"},
       kProtocolInvalid},
      {"joiner: not a list", false, {p_role, R"({"targets":[]})"}, {j_role}, kProtocolInvalid},
      {"joiner: trailing text",
       false,
       {p_role, R"(["127.0.0.1:9"] [])"},
       {j_role},
       kProtocolInvalid},
      {"joiner: too long",
       false,
       {p_role, "[\"127.0.0.1:9\"" + std::string(12'000, ' ') + "]"},
       {j_role},
       kProtocolInvalid},
      {"joiner: public target", false, {p_role, R"(["8.8.8.8:53"])"}, {j_role}, kTargetInvalid},
      {"joiner: other feature",
       false,
       {"cadrem.desktop.network.v1/tunnel/provide"},
       {j_role},
       kProtocolInvalid},
  };
  for (const auto& c : cases) {
    Scripted s;
    // The time limit also bounds a failed case: `run` is declared after `end`, so its future is
    // destroyed first and waits for the session before the guard cancels.
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 20s, real_steady_clock());
    CancelOnExit end(cancel);
    Callbacks cb;
    cb.approve = [](const std::vector<Mapping>&) { return ok(); };
    auto run = std::async(std::launch::async, [&] {
      return run_managed(
          ctx, s.ours(), "ssh", c.provider,
          c.provider ? std::vector<std::string>{"127.0.0.1:9"} : std::vector<std::string>{}, cb,
          nullptr, nullptr, real_steady_clock(), quick());
    });
    // The whole script can be sent ahead because the messages queue up; the session takes each one
    // when it gets to that step.
    for (const auto& line : c.script) s.say(ctx, line);
    Status st = run.get();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().code(), c.code) << c.name << ": " << st.error().text();
    std::vector<std::string> said;
    // The complete list of sent messages is compared, so a side that goes on talking after it
    // should have refused fails too. A joiner that rejects the target list, for instance, must not
    // have sent its approval.
    for (const auto& m : s.ours().sent()) said.emplace_back(as_chars(m));
    EXPECT_EQ(said, c.expect) << c.name;
  }

  // A feature other than ssh or tunnel sends nothing at all.
  Scripted s;
  // A context that never ends is enough here, since `handshake` rejects the feature before it
  // sends or waits for anything.
  EXPECT_EQ(run_managed(Context(), s.ours(), "screen", true, {"127.0.0.1:9"}, {}, nullptr, nullptr,
                        real_steady_clock())
                .error()
                .code(),
            kProtocolInvalid);
  EXPECT_TRUE(s.ours().sent().empty());
}

// The page may still hold the joiner's binding function when the run has just ended.
TEST(NetworkSharing, TheBindingFunctionOutlivesItsRun) {
  Scripted s;
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 20s, real_steady_clock());
  CancelOnExit end(cancel);
  Callbacks::Configure kept;
  Callbacks cb;
  cb.setup = [&](const std::vector<Mapping>&, const Callbacks::Configure& configure) -> Status {
    // Keeps a copy and then refuses, so the run ends before the approval is sent and `finish`
    // closes the listeners.
    kept = configure;
    return fail("SETUP_REFUSED");
  };
  auto run = std::async(std::launch::async, [&] {
    return run_managed(ctx, s.ours(), "ssh", false, {}, cb, nullptr, nullptr, real_steady_clock(),
                       quick());
  });
  EXPECT_EQ(s.next(ctx), "cadrem.desktop.network.v1/ssh/join");
  s.say(ctx, "cadrem.desktop.network.v1/ssh/provide");
  s.say(ctx, R"(["127.0.0.1:9"])");
  EXPECT_EQ(run.get().error().code(), "SETUP_REFUSED");
  ASSERT_TRUE(kept);
  // A later call on another frame sees the closed listeners, not the run's dead one.
  auto late = std::async(std::launch::async, [&] { return kept({0}); });
  auto result = late.get();
  ASSERT_FALSE(result);
  // The kept function shares ownership of the listeners and has its own copy of the targets, so
  // the call still reaches a live object and gets that object's error.
  EXPECT_EQ(result.error().code(), networkbinding::kBindingClosed);
}

TEST(NetworkSharing, JoinerApprovesAndProviderEndsPastTheStreamLimit) {
  Scripted s;
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 60s, real_steady_clock());
  CancelOnExit end(cancel);
  // Filled on the run's thread and read here without a lock. That works because the provider sends
  // its target list after `approve` has returned, and the test has received the list before it
  // looks.
  std::vector<std::vector<Mapping>> approved;
  Callbacks cb;
  cb.approve = [&](const std::vector<Mapping>& m) {
    approved.push_back(m);
    return ok();
  };
  Settings settings = quick();
  settings.header_timeout = 60s;  // the scripted joiner never sends a header
  auto run = std::async(std::launch::async, [&] {
    return run_managed(ctx, s.ours(), "ssh", true, {"127.0.0.1:9"}, cb, nullptr, nullptr,
                       real_steady_clock(), settings);
  });
  EXPECT_EQ(s.next(ctx), "cadrem.desktop.network.v1/ssh/provide");
  s.say(ctx, "cadrem.desktop.network.v1/ssh/join");
  EXPECT_EQ(s.next(ctx), R"(["127.0.0.1:9"])");
  ASSERT_EQ(approved.size(), 1u);
  // The provider has no listeners, so the local address is empty.
  EXPECT_EQ(approved[0], (std::vector<Mapping>{{"127.0.0.1:9", "", "ready"}}));
  s.say(ctx, "NETWORK_APPROVED");

  // A joiner that opens streams and never closes them.
  auto [mctx, mcancel] = Context::with_cancel(ctx);
  // From here the test speaks as a real multiplexer over the same adapter the session uses. It
  // takes the client role because the provider is the server.
  auto conn = std::make_shared<ChannelConn>(mctx, mcancel, s.peer(), 10s, real_steady_clock());
  yamux::Config mc;
  mc.enable_keepalive = false;
  auto mux = yamux::Session::client(conn, real_steady_clock(), mc);
  ASSERT_TRUE(mux);
  std::vector<std::shared_ptr<yamux::Stream>> open;
  // Streams the provider could not take into its accept backlog in time are reset and do not
  // count, so this goes on until the provider gives up.
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (int i = 0;
       run.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until;
       ++i) {
    auto st = (*mux)->open();
    if (!st) break;
    // Holding the streams keeps them open on this side. The provider's first 32 wait for a header
    // in their slots; later ones are half-closed but still counted, so once 129 are open at an
    // accept the limit of 128 is passed.
    open.push_back(*st);
    if (i % 16 == 15) std::this_thread::sleep_for(5ms);  // lets the provider accept
  }
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  Status st = run.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), kStreamLimit);
  (*mux)->close();
}

TEST(NetworkSharing, AdapterCutsWritesIntoMessages) {
  auto [a, b] = testing::MemoryCarrier::pair();
  auto [ctx, cancel] = Context::with_cancel(Context());
  ChannelConn conn(ctx, cancel, *a, 10s, real_steady_clock());
  // 20,000 bytes make two full messages of 8192 and a rest of 3616.
  std::string data(20'000, 'z');
  ASSERT_TRUE(conn.write(as_bytes(data)));
  std::vector<size_t> sizes;
  for (const auto& m : a->sent()) sizes.push_back(m.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{8192, 8192, 3616}));
  // Reads take messages in order, one message serving several reads.
  ASSERT_TRUE(b->send(ctx, as_bytes("abc")));
  ASSERT_TRUE(b->send(ctx, as_bytes("de")));
  uint8_t buf[2];
  std::string got;
  // With a two-byte buffer, five bytes need three reads, and "abc" cannot be taken by a single
  // one.
  for (int i = 0; i < 3; ++i) {
    auto n = conn.read(buf);
    ASSERT_TRUE(n);
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "abcde");
  // Closing the connection cancels the context it was given. The session relies on the same
  // pairing to cut a multiplexer's byte stream.
  conn.close();
  EXPECT_TRUE(ctx.done());
}

}  // namespace
}  // namespace cadrem::networksession
