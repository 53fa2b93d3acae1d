#include "terminal/networksession/session.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ignore.h"
#include "core/json.h"
#include "core/queue.h"
#include "core/task_group.h"
#include "terminal/networkbinding/bindings.h"
#include "terminal/networkbinding/tcp.h"
#include "terminal/networksession/adapter.h"
#include "terminal/networksession/errors.h"
#include "terminal/networksession/selection.h"
#include "terminal/yamux/errors.h"

namespace cadrem::networksession {

using networkbinding::TcpConn;

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;

Result<SecretBytes> receive(const Context& ctx, MessageChannel& c) {
  auto m = c.incoming().pop(ctx);
  if (!m) {
    if (ctx.done()) return std::unexpected(*ctx.err());
    return std::unexpected(m.error());
  }
  return std::move(*m);
}

Status read_full(yamux::Stream& s, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    CADREM_ASSIGN(size_t n, s.read(out.subspan(got)));
    got += n;
  }
  return ok();
}

// A target connection whose every read and write first pushes its deadline `idle` ahead, on the
// clock the connection was made on.
struct Local {
  TcpConn& conn;
  const SteadyClock& clock;
  std::chrono::nanoseconds idle{0};
  void arm() {
    if (idle > std::chrono::nanoseconds(0)) conn.set_deadline(clock.now() + idle);
  }
  Result<size_t> read(std::span<uint8_t> out) {
    arm();
    return conn.read(out);
  }
  Status write(ByteView b) {
    arm();
    return conn.write(b);
  }
};

class Run {
 public:
  Run(const Context& parent, MessageChannel& channel, bool provider, std::vector<std::string> t,
      const Callbacks& cb, Control* control, Monitor* monitor, const SteadyClock& clock,
      const Settings& st)
      : clock_(clock),
        parent_(parent),
        channel_(channel),
        provider_(provider),
        targets_(std::move(t)),
        cb_(cb),
        control_(control),
        monitor_(monitor),
        st_(st) {
    auto [c, cancel] = Context::with_cancel(parent);
    ctx_ = c;
    cancel_ = cancel;
  }

  Status handshake(std::string_view feature);
  Status run();
  void finish();

 private:
  std::vector<Mapping> mappings() const;
  Status start_mux();
  Status provide();
  Status join();
  Status ended();
  void close_mux();
  void provider_stream(std::shared_ptr<yamux::Stream> s);
  void joiner_conn(size_t index, std::shared_ptr<TcpConn> conn);
  void bridge(yamux::Stream& s, TcpConn& conn, size_t index, std::chrono::nanoseconds idle);

  bool take_slot() {
    size_t used = slots_.load();
    while (used < kBridgeSlots) {
      if (slots_.compare_exchange_weak(used, used + 1)) return true;
    }
    return false;
  }
  void free_slot() { --slots_; }
  void update(size_t i, const std::string& status) {
    if (cb_.update) cb_.update(i, status);
  }
  void event(size_t i, const std::string& kind) {
    if (monitor_) monitor_->event(targets_[i], kind);
  }

  const SteadyClock& clock_;
  const Context parent_;
  Context ctx_;
  Canceler cancel_;
  MessageChannel& channel_;
  const bool provider_;
  std::vector<std::string> targets_;
  const Callbacks& cb_;
  Control* control_;
  Monitor* monitor_;
  Settings st_;
  std::shared_ptr<networkbinding::Set> bindings_;
  std::unique_ptr<yamux::Session> mux_;
  Canceler conn_cancel_;  // cuts the multiplexer's byte stream
  std::atomic<size_t> slots_{0};
  std::mutex counts_mu_;
  std::vector<int> counts_;
  TaskGroup tasks_;
};

Status Run::handshake(std::string_view feature) {
  if (feature != "ssh" && feature != "tunnel") return fail(kProtocolInvalid, "feature");
  const std::string prefix = std::string(kRolePrefix) + std::string(feature) + "/";
  CADREM_TRY(channel_.send(ctx_, as_bytes(prefix + (provider_ ? "provide" : "join"))));
  CADREM_ASSIGN(auto reply, receive(ctx_, channel_));
  if (reply.chars() != prefix + (provider_ ? "join" : "provide")) {
    return fail(kProtocolInvalid, "role");
  }
  return ok();
}

std::vector<Mapping> mappings_of(const std::vector<std::string>& targets,
                                 const networkbinding::Set* bindings) {
  std::vector<Mapping> out;
  std::vector<std::shared_ptr<networkbinding::Slot>> slots;
  if (bindings) slots = bindings->listeners();
  for (size_t i = 0; i < targets.size(); ++i) {
    out.push_back({targets[i], i < slots.size() ? slots[i]->addr() : "", "ready"});
  }
  return out;
}

std::vector<Mapping> Run::mappings() const { return mappings_of(targets_, bindings_.get()); }

Status Run::run() {
  if (provider_) {
    CADREM_TRY(validate(targets_));
    CADREM_TRY(cb_.approve ? cb_.approve(mappings()) : ok());
    json::Writer w;
    w.begin_array();
    for (const auto& t : targets_) w.string(t);
    w.end_array();
    CADREM_TRY(channel_.send(ctx_, as_bytes(w.str())));
    CADREM_ASSIGN(auto answer, receive(ctx_, channel_));
    if (answer.chars() != kApproved) return fail(kProtocolInvalid, "approval");
    CADREM_TRY(start_mux());
    return provide();
  }
  CADREM_ASSIGN(auto list, receive(ctx_, channel_));
  if (list.size() > kMaxSelectionBytes) return fail(kProtocolInvalid, "target list too long");
  auto parsed = parse_string_list(list.chars());
  if (!parsed) return fail(kProtocolInvalid, "target list");
  targets_ = std::move(*parsed);
  CADREM_TRY(validate(targets_));
  CADREM_ASSIGN(bindings_, networkbinding::Set::create(targets_.size(), clock_));
  if (cb_.setup) {
    // The setup may keep the function past the run: it holds what it uses, and once the run
    // has closed the listeners it fails with the binding's own error.
    Callbacks::Configure configure =
        [bindings = bindings_,
         targets = targets_](const std::vector<uint16_t>& ports) -> Result<std::vector<Mapping>> {
      CADREM_TRY(bindings->replace(ports));
      return mappings_of(targets, bindings.get());
    };
    CADREM_TRY(cb_.setup(mappings(), configure));
  } else if (cb_.approve) {
    CADREM_TRY(cb_.approve(mappings()));
  }
  CADREM_TRY(channel_.send(ctx_, as_bytes(kApproved)));
  CADREM_TRY(start_mux());
  return join();
}

Status Run::start_mux() {
  counts_.assign(targets_.size(), 0);
  // The byte stream outlives the session's context by the closing grace (`close_mux`).
  auto [conn_ctx, conn_cancel] = Context::with_cancel(Context());
  conn_cancel_ = conn_cancel;
  auto conn =
      std::make_shared<ChannelConn>(conn_ctx, conn_cancel, channel_, st_.send_timeout, clock_);
  auto mux = provider_ ? yamux::Session::server(conn, clock_, st_.mux)
                       : yamux::Session::client(conn, clock_, st_.mux);
  if (!mux) return std::unexpected(mux.error());
  mux_ = std::move(*mux);
  // The session's end closes the multiplexer and the listeners; the multiplexer's end (its byte
  // stream closed) cancels the session.
  tasks_.spawn([this] {
    ignore_result(wait_any({&ctx_, &mux_->done()}), "no time limit: one of them ends");
    cancel_();
    close_mux();
    if (bindings_) bindings_->close();
  });
  if (monitor_) {
    monitor_->start();
    for (const auto& t : targets_) monitor_->event(t, "ready");
  }
  if (cb_.active) cb_.active(mappings());
  return ok();
}

Status Run::provide() {
  for (;;) {
    auto s = mux_->accept(ctx_);
    if (!s) {
      if (ctx_.done() || mux_->is_closed()) return ended();
      return std::unexpected(s.error());
    }
    if (mux_->num_streams() > kMaxOpenStreams) return fail(kStreamLimit);
    if (!take_slot()) {
      // A half-close, as for every refused stream: the stream stays counted until the joiner
      // closes its side too, so a joiner that never does runs into the stream limit.
      ignore_result((*s)->close(), "the stream is refused; its half-close changes nothing");
      continue;
    }
    tasks_.spawn([this, s = *s] { provider_stream(s); });
  }
}

void Run::provider_stream(std::shared_ptr<yamux::Stream> s) {
  uint8_t head[2];
  s->set_read_deadline(clock_.now() + st_.header_timeout);
  if (!read_full(*s, head)) {
    ignore_result(s->close(), "nothing more to say on it");
    free_slot();
    return;
  }
  s->set_read_deadline(std::nullopt);
  const uint16_t index = static_cast<uint16_t>(head[0] << 8 | head[1]);
  if (index == kControlHeader && control_) {
    free_slot();  // the control stream bridges nothing
    control_->serve(s);
    return;
  }
  if (index >= targets_.size()) {
    ignore_result(s->close(), "nothing more to say on it");
    free_slot();
    return;
  }
  Admission adm = control_ ? control_->admit(index) : Admission{true};
  if (!adm.admitted) {
    ignore_result(s->write(ByteView(&kAckRefused, 1)), "the stream ends here either way");
    ignore_result(s->close(), "the stream is refused; its half-close changes nothing");
    free_slot();
    event(index, "config-blocked");
    return;
  }
  auto conn = networkbinding::dial_tcp(ctx_, targets_[index], st_.connect_timeout, clock_);
  if (!conn) {
    ignore_result(s->write(ByteView(&kAckFailed, 1)), "the stream ends here either way");
    ignore_result(s->close(), "the stream is refused; its half-close changes nothing");
    update(index, "unreachable");
    event(index, "unreachable");
    free_slot();
    adm.release();
    return;
  }
  if (!s->write(ByteView(&kAckConnected, 1))) {
    s->reset();
    (*conn)->close();
    free_slot();
    adm.release();
    return;
  }
  bridge(*s, **conn, index, adm.idle);
  adm.release();
  free_slot();
}

Status Run::join() {
  if (control_) {
    tasks_.spawn([this] {
      auto s = mux_->open(ctx_);
      if (!s) return;
      const uint8_t head[2] = {0xFF, 0xFF};
      (*s)->set_write_deadline(clock_.now() + kControlWriteTimeout);
      if (!(*s)->write(ByteView(head, 2))) {
        (*s)->reset();
        return;
      }
      (*s)->set_write_deadline(std::nullopt);
      control_->serve(*s);
    });
  }
  // Only the joiner opens streams.
  tasks_.spawn([this] {
    for (;;) {
      auto s = mux_->accept(ctx_);
      if (!s) return;
      // Reset rather than half-closed: nothing it sends is kept, however many it opens.
      (*s)->reset();
    }
  });
  auto slots = bindings_->listeners();
  for (size_t i = 0; i < slots.size(); ++i) {
    tasks_.spawn([this, i, slot = slots[i]] {
      for (;;) {
        auto c = slot->accept();
        if (!c) return;
        std::shared_ptr<TcpConn> conn = std::move(*c);
        if ((control_ && !control_->local_allowed(i)) || !take_slot()) {
          conn->close();
          continue;
        }
        tasks_.spawn([this, i, conn] { joiner_conn(i, conn); });
      }
    });
  }
  ignore_result(wait_any({&ctx_, &mux_->done()}), "no time limit: one of them ends");
  return ended();
}

Status Run::ended() {
  // The peer's go-away came before its byte stream closed: it ended the session in order. The
  // owner's end, and a byte stream lost without one, keep the context's reason.
  if (!parent_.done() && mux_->is_closed() && mux_->remote_went_away()) return fail(kEndOfStream);
  cancel_();  // the multiplexer's end cancels the session too; one reason either way
  return std::unexpected(*ctx_.err());
}

void Run::joiner_conn(size_t index, std::shared_ptr<TcpConn> conn) {
  auto s = mux_->open(ctx_);
  if (!s) {
    conn->reset();
    free_slot();
    return;
  }
  (*s)->set_deadline(clock_.now() + st_.header_timeout);
  const uint8_t head[2] = {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
  uint8_t ack = kAckFailed;
  if ((*s)->write(ByteView(head, 2)) && read_full(**s, std::span(&ack, 1)) &&
      ack == kAckConnected) {
    (*s)->set_deadline(std::nullopt);
    bridge(**s, *conn, index, std::chrono::nanoseconds(0));
    free_slot();
    return;
  }
  (*s)->reset();
  conn->reset();  // the target was never reached: no end of stream to take for an answer
  update(index, "unreachable");
  event(index, "unreachable");
  free_slot();
}

void Run::bridge(yamux::Stream& s, TcpConn& conn, size_t index, std::chrono::nanoseconds idle) {
  const std::string& target = targets_[index];
  // The multiplexer ends with the context and takes the stream with it: whatever was still on
  // its way is lost, so the local connection is reset.
  auto watch = ctx_.after_func([&conn] { conn.reset(); });
  {
    std::lock_guard l(counts_mu_);
    ++counts_[index];
  }
  update(index, "connected");
  if (monitor_) monitor_->connection(target, 1);

  Local local{conn, clock_, idle};
  Event sent_all;
  // A direction that fails resets both sides: neither program may take what it got for the
  // whole stream. Only an end of input on both sides closes them as complete.
  auto close_both = [&] {
    s.reset();
    conn.reset();
  };
  TaskGroup towards_peer;
  towards_peer.spawn([&] {
    MeteredWriter w([&](ByteView b) { return s.write(b); }, monitor_, target, true);
    std::vector<uint8_t> buf(kCopyBuffer);
    bool ended = false;
    for (;;) {
      auto n = local.read(buf);
      if (n && *n == 0) ended = true;
      if (!n || *n == 0 || !w.write(ByteView(buf.data(), *n))) break;
    }
    if (ended) {
      ignore_result(s.close(), "already reset when the other direction failed");
    } else {
      close_both();
    }
    sent_all.set();
  });
  MeteredWriter w([&](ByteView b) { return local.write(b); }, monitor_, target, false);
  std::vector<uint8_t> buf(kCopyBuffer);
  bool failed = false;
  for (;;) {
    auto n = s.read(buf);
    if (!n) {
      failed = n.error().code() != yamux::kEof;
      break;
    }
    if (!w.write(ByteView(buf.data(), *n))) {
      failed = true;
      break;
    }
  }
  if (failed) {
    close_both();
  } else if (!conn.close_write()) {
    conn.reset();
  }
  // The other direction gets a while to finish its reply.
  if (!clock_.wait_for({&sent_all, &ctx_}, st_.drain_timeout) || !sent_all.ready()) close_both();
  towards_peer.join();
  watch.stop();

  bool others = false;
  {
    std::lock_guard l(counts_mu_);
    others = --counts_[index] > 0;
  }
  update(index, others ? "connected" : "ready");
  if (monitor_) monitor_->connection(target, -1);
  ignore_result(s.close(), "both directions have ended");
  conn.close();
}

void Run::finish() {
  if (monitor_) {
    for (const auto& t : targets_) monitor_->event(t, "closed");
    monitor_->end();
  }
  cancel_();
  if (mux_) close_mux();
  if (bindings_) bindings_->close();
  tasks_.join();
}

void Run::close_mux() {
  // The closing go-away tells the peer that the end is orderly; past a short grace the byte
  // stream is cut, so a stalled channel holds no stop.
  auto [grace, grace_end] = Context::with_timeout(Context(), kCloseGrace, clock_);
  AfterFunc cut = grace.after_func([cut_stream = conn_cancel_] { cut_stream(); });
  mux_->close();
  ignore_result(cut.stop(), "the multiplexer is closed either way");
  grace_end();
}

}  // namespace

Status run_managed(const Context& ctx, MessageChannel& channel, std::string_view feature,
                   bool provider, std::vector<std::string> targets, const Callbacks& callbacks,
                   Control* control, Monitor* monitor, const SteadyClock& clock,
                   const Settings& settings) {
  Run run(ctx, channel, provider, std::move(targets), callbacks, control, monitor, clock, settings);
  Status st = run.handshake(feature);
  if (st) st = run.run();
  run.finish();
  return st;
}

}  // namespace cadrem::networksession
