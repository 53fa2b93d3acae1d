/*
 * Connects members of shared conversations directly over TCP and TLS. Of two members, the one with
 * the smaller id waits in dial() with a Handoff in `waiting_`, and the other tries the addresses
 * in `hints_`. An incoming connection passes from accept_loop to handshake(), which gives it to
 * the waiting dial or closes it. With discovery on, serve_loop keeps the service running and
 * refresh_loop renews the hints; the first search must end before a dial proceeds. `mu_` guards
 * the waiting dials, hints and failure flags, `slots_mu_` the handshake counts.
 */
#include "chat/chat/lan.h"

#include "chat/chat/errors.h"
#include "chat/chat/tls.h"
#include "chat/devicediscovery/discovery.h"
#include "core/ignore.h"

namespace cadrem::chat {

// Where an accepted connection meets the dial that waits for it. It has no buffer: the giver
// waits until the dial has taken the connection or has gone, so exactly one of them owns it.
struct Lan::Handoff {
  std::mutex m;
  Stream conn;
  // `closed` ends the exchange for both sides; `taken` says that it ended with the dial as owner.
  bool taken = false;
  bool closed = false;
  Event arrived;
  Event finished;

  // True when the dial took it.
  bool give(const Context& ctx, Stream c) {
    {
      std::lock_guard lock(m);
      if (closed) return false;
      conn = std::move(c);
    }
    arrived.set();
    ignore_result(wait_any({&finished, &ctx}), "either way the flags below decide");
    std::lock_guard lock(m);
    // The wait can end for both reasons at once; what take() did under the lock settles who owns
    // the connection.
    if (taken) return true;
    closed = true;
    // Drops only this reference; the caller of give() keeps its own and closes the stream.
    conn.reset();
    return false;
  }
  Stream take() {
    std::lock_guard lock(m);
    if (closed || !conn) return nullptr;
    taken = true;
    closed = true;
    finished.set();
    return std::move(conn);
  }
  // The dial's way out: a connection handed over too late stays with the giver, which closes it.
  void abandon() {
    std::lock_guard lock(m);
    closed = true;
    finished.set();
  }
};

void write_json(json::Writer& w, const LanStatus& s) {
  w.begin_object().member("listener", s.listener);
  if (s.listener_fallback) w.member("listenerFallback", true);
  if (!s.listener_error.empty()) w.member("listenerError", s.listener_error);
  if (!s.discovery_error.empty()) w.member("discoveryError", s.discovery_error);
  w.end_object();
}

Result<std::unique_ptr<Lan>> Lan::open(const Context& ctx, Store& store, std::string_view listen,
                                       bool discover, const Clock& wall,
                                       const SteadyClock& steady) {
  LanOptions o(wall, steady);
  o.serve = devicediscovery::serve_with_ready;
  o.find = [](const Context& c) { return devicediscovery::find(c); };
  return open(ctx, store, listen, discover, std::move(o));
}

Result<std::unique_ptr<Lan>> Lan::open(const Context& ctx, Store& store, std::string_view listen,
                                       bool discover, LanOptions options) {
  CADREM_ASSIGN(TcpListener listener, TcpListener::listen(listen, *options.steady));
  if (discover && (!options.serve || !options.find)) {
    listener.close();
    return fail(kErrLanDiscoveryConfig);
  }
  // Without a positive pause serve_loop would restart a failing service over and over with no
  // break.
  if (options.serve_retry <= std::chrono::nanoseconds::zero()) {
    options.serve_retry = std::chrono::seconds(1);
  }
  std::unique_ptr<Lan> lan(new Lan(ctx, store, std::move(listener), discover, std::move(options)));
  lan->start();
  return lan;
}

Lan::Lan(const Context& ctx, Store& store, TcpListener listener, bool discover, LanOptions options)
    : store_(store),
      listener_(std::move(listener)),
      discover_(discover),
      options_(std::move(options)) {
  std::tie(ctx_, cancel_) = Context::with_cancel(ctx);
}

Lan::~Lan() { close(); }

void Lan::start() {
  // Without discovery nobody else sets `ready_`, and dial() waits for it.
  if (!discover_) ready_.set();
  tasks_.spawn([this] { accept_loop(); });
  if (discover_) {
    tasks_.spawn([this] { serve_loop(); });
    tasks_.spawn([this] { refresh_loop(); });
  }
}

void Lan::close() {
  // Cancelling and closing the listener end the loops; join() must follow, since the tasks use
  // this object.
  std::call_once(close_once_, [this] {
    cancel_();
    listener_.close();
    tasks_.join();
  });
}

std::string Lan::address() const { return "127.0.0.1:" + std::to_string(listener_.port()); }

LanStatus Lan::status() {
  std::lock_guard lock(mu_);
  LanStatus s;
  s.listener = "listening";
  s.listener_fallback = listener_.fallback();
  if (serve_failed_ || find_failed_) s.discovery_error = kErrLanDiscoveryUnavailable;
  return s;
}

// One live conversation with both in its newest record is enough; a store that cannot be read
// counts as none.
bool Lan::known(const std::string& member_id) {
  auto all = store_.manifests();
  if (!all) return false;
  const std::string self_id = store_.self().id;
  if (member_id == self_id) return false;
  const int64_t now = options_.wall->unix_seconds();
  for (const auto& [conv, chain] : *all) {
    const Manifest& m = chain.back();
    if (!m.find(self_id) || !m.find(member_id)) continue;
    Flags f = store_.flags(conv);
    if (f.paused || f.left) continue;
    if (store_.connection_allowed(conv, now)) return true;
  }
  return false;
}

// ---- incoming ----

void Lan::accept_loop() {
  // accept() is given no context, so the end of `ctx_` reaches it by closing the listener.
  AfterFunc stop = ctx_.after_func([this] { listener_.close(); });
  for (;;) {
    auto accepted = listener_.accept();
    if (!accepted) break;
    const uint32_t source = accepted->peer;
    // Taken before any TLS work and given back when handshake() returns, which includes the wait
    // for a dial to take the connection.
    if (!take_slot(source)) {
      accepted->conn->close();
      continue;
    }
    tasks_.spawn([this, c = accepted->conn, source] {
      handshake(c);
      release_slot(source);
    });
  }
  stop.stop();
}

// A handshake slot without waiting, unless all are taken or the source holds its share.
bool Lan::take_slot(uint32_t source) {
  std::lock_guard lock(slots_mu_);
  size_t& mine = slots_by_source_[source];
  if (slots_ >= options_.handshake_slots || mine >= options_.handshake_slots_per_source) {
    // The lookup above created an entry of 0 for a new source; a refused one must not leave it
    // behind.
    if (mine == 0) slots_by_source_.erase(source);
    return false;
  }
  ++slots_;
  ++mine;
  return true;
}

void Lan::release_slot(uint32_t source) {
  std::lock_guard lock(slots_mu_);
  --slots_;
  if (--slots_by_source_[source] == 0) slots_by_source_.erase(source);
}

void Lan::handshake(Stream conn) {
  auto [hctx, hcancel] = Context::with_timeout(ctx_, options_.handshake_timeout, *options_.steady);
  CancelOnExit end(hcancel);
  auto secured = secure(hctx, conn, store_.identity(), /*creator=*/true, "", *options_.wall);
  if (!secured) return;  // secure closed the stream
  Stream tls = secured->conn;
  const std::string self_id = store_.self().id;
  // Only the member with the larger id connects: "a" accepts "b", while "b" turns "a" away. When
  // both want a connection, this leaves one rather than two.
  if (!(self_id < secured->peer.id) || !known(secured->peer.id)) {
    tls->close();
    return;
  }
  std::shared_ptr<Handoff> point;
  {
    // The pointer is copied because give() waits, and a dial on its way out needs `mu_` meanwhile.
    std::lock_guard lock(mu_);
    auto it = waiting_.find(secured->peer.id);
    if (it != waiting_.end()) point = it->second;
  }
  if (!point || !point->give(hctx, tls)) tls->close();
}

// ---- discovery ----

void Lan::serve_loop() {
  for (;;) {
    ignore_result(options_.serve(ctx_, options_.discovery_bind, listener_.port(),
                                 [this] {
                                   std::lock_guard lock(mu_);
                                   if (!ctx_.done()) serve_failed_ = false;
                                 }),
                  "it ran until it failed or the context ended; either way it is down now");
    if (ctx_.done()) return;
    {
      std::lock_guard lock(mu_);
      serve_failed_ = true;
    }
    if (ctx_.wait_for(options_.serve_retry)) return;
  }
}

void Lan::refresh() {
  auto found = options_.find(ctx_);
  // The search runs before the lock is taken, so status() and dial() need not wait for it here.
  std::lock_guard lock(mu_);
  hints_ = found ? *found : std::vector<std::string>{};
  if (!ctx_.done()) find_failed_ = !found;
}

void Lan::refresh_loop() {
  refresh();
  // Set even when the first search failed, so dials wait for its end but not for a success.
  ready_.set();
  while (!ctx_.wait_for(options_.refresh)) refresh();
}

// ---- dialling ----

Result<Stream> Lan::dial(const Context& ctx, const Member& peer) {
  CADREM_ASSIGN(size_t which, wait_any({&ready_, &ctx_, &ctx}));
  if (which == 1) return std::unexpected(*ctx_.err());
  if (which == 2) return std::unexpected(*ctx.err());
  if (!known(peer.id)) return fail(kErrDenied, "not a member of a live conversation");
  auto [dctx, dcancel] = Context::with_timeout(ctx, options_.dial_timeout, *options_.steady);
  CancelOnExit end(dcancel);
  const std::string self_id = store_.self().id;

  if (self_id < peer.id) {
    auto point = std::make_shared<Handoff>();
    {
      std::lock_guard lock(mu_);
      // At most one dial waits for each member. This return comes before `unregister` exists, so
      // the first dial's entry stays.
      if (!waiting_.emplace(peer.id, point).second) {
        return fail(kErrDenied, "another dial waits for this member");
      }
    }
    struct Unregister {
      Lan* lan;
      const std::string& id;
      Handoff& point;
      ~Unregister() {
        // abandon() comes first: a handshake that has already fetched this point then sees give()
        // return false and closes its connection.
        point.abandon();
        std::lock_guard lock(lan->mu_);
        lan->waiting_.erase(id);
      }
    } unregister{this, peer.id, *point};
    CADREM_ASSIGN(size_t got, wait_any({&point->arrived, &ctx_, &dctx}));
    if (got == 1) return std::unexpected(*ctx_.err());
    if (got == 2) return std::unexpected(*dctx.err());
    Stream conn = point->take();
    if (!conn) return std::unexpected(ctx_.done() ? *ctx_.err() : *dctx.err());
    // Membership may have changed during the wait.
    if (!known(peer.id)) {
      conn->close();
      return fail(kErrDenied, "no longer a member of a live conversation");
    }
    return conn;
  }

  std::vector<std::string> hints;
  {
    std::lock_guard lock(mu_);
    hints = hints_;
  }
  for (const std::string& hint : hints) {
    if (dctx.done()) break;
    // Each address gets its own limit within the dial's, so a silent one need not use up the time
    // for the rest.
    auto [hctx, hcancel] = Context::with_timeout(dctx, options_.hint_timeout, *options_.steady);
    CancelOnExit hint_end(hcancel);
    auto raw = dial_tcp(hctx, hint, *options_.steady);
    if (!raw) continue;
    // `peer.id` is demanded here, so a hint that leads to another device fails and the next is
    // tried.
    auto secured =
        secure(hctx, *raw, store_.identity(), /*creator=*/false, peer.id, *options_.wall);
    if (!secured) continue;  // another device, or none: secure closed the stream
    if (known(peer.id)) return secured->conn;
    secured->conn->close();
  }
  if (ctx_.done()) return std::unexpected(*ctx_.err());
  return fail(kErrLanPeerUnreachable);
}

}  // namespace cadrem::chat
