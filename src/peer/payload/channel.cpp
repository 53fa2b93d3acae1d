/*
 * Turns a frame transport and a 32-byte secret into an encrypted, ordered message channel. Both
 * ends first trade hellos under keys drawn from the secret alone, then hash the two nonces into a
 * salt for the session keys. After that, send() seals frames one at a time behind a one-token
 * gate. Incoming frames are opened on the thread that pushes them, and whatever would have to wait
 * there passes to the receive task through a kick. close() sets done_, which senders, the receive
 * task and the v2 claim check, and wipes the nonces and salts last.
 */
#include "peer/payload/channel.h"

#include <algorithm>
#include <array>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/json.h"
#include "core/thread_annotations.h"

namespace cadrem::payload {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHelloType = "cadrem.session-hello";
constexpr std::string_view kInfoPrefix = "Cadrem application payload v2/";
constexpr std::string_view kBootstrapSalt = "Wombat jigsaw fennel quiver ducts k7";
// 34 characters and a zero byte.
constexpr std::string_view kSessionPrefix{"Lantern dovetail pumice orchard x4\0", 35};
constexpr std::string_view kV2Info =
    "CadremPeerSessionV2/authenticated-payload-v2/initiator-responder/generation-1/root-attempt/"
    "v1";
constexpr size_t kNonceSize = 32;
constexpr size_t kSaltSize = 4;
constexpr size_t kV2MaterialSize = 48;
// Sealing is refused once a counter reaches this value, so a counter never wraps to zero and
// repeats a nonce under the same key.
constexpr uint64_t kCounterMax = UINT64_MAX;
constexpr auto kReaderSpin = std::chrono::microseconds(100);

// The labels mirror each other: the initiator's outgoing label is the joiner's incoming one, so
// both ends derive the same key for a direction and different keys for the two directions.
std::string_view out_label(std::string_view role) {
  return role == kRoleInitiator ? "initiator-to-joiner" : "joiner-to-initiator";
}
std::string_view in_label(std::string_view role) {
  return role == kRoleInitiator ? "joiner-to-initiator" : "initiator-to-joiner";
}

Result<std::unique_ptr<crypto::AesGcm>> derive_aead(ByteView secret, ByteView salt,
                                                    std::string_view label) {
  std::string info(kInfoPrefix);
  info += label;
  auto key = crypto::hkdf_sha256(secret, salt, as_bytes(info), crypto::kGcmKeySize);
  if (!key) return fail_wrap(kErrKeyDerivation, key.error());
  auto aead = crypto::AesGcm::create(key->view());
  // Wiped before the result is looked at, so the raw key is gone on the failure path too.
  key->clear();
  if (!aead) return fail_wrap(kErrCipherInit, aead.error());
  return std::make_unique<crypto::AesGcm>(std::move(*aead));
}

// version | direction | salt (4) | counter (8) | ciphertext | tag; nonce = salt || counter, and
// the header is the associated data.
Result<Bytes> seal_frame(const crypto::AesGcm& aead, uint8_t dir, ByteView salt, uint64_t counter,
                         ByteView plaintext) {
  if (plaintext.empty() || plaintext.size() > kMaxPlaintext) return fail(kErrPlaintextSize);
  ByteWriter w;
  w.u8(kFrameVersion).u8(dir).bytes(salt).u64(counter);
  Bytes frame = w.take();
  // A view into the frame's own bytes 2 to 13, the salt and the counter. It must be used before
  // the insert below, which may reallocate the frame.
  ByteView nonce(frame.data() + 2, crypto::kGcmNonceSize);
  CADREM_ASSIGN(Bytes sealed, aead.seal(nonce, plaintext, ByteView(frame.data(), kHeaderSize)));
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

struct Opened {
  SecretBytes plain;
  uint32_t salt = 0;
  uint64_t counter = 0;
};

Result<Opened> open_frame(const crypto::AesGcm& aead, uint8_t expected_dir, ByteView frame) {
  // The direction byte turns away a frame that this side sent itself: an initiator sends 1 and
  // expects 2, so its own frame coming back stops here, before any decryption.
  if (frame.size() < kMinFrame || frame.size() > kMaxFrame || frame[0] != kFrameVersion ||
      frame[1] != expected_dir) {
    return fail(kErrFrameInvalid);
  }
  ByteView header = frame.first(kHeaderSize);
  auto plain =
      aead.open(frame.subspan(2, crypto::kGcmNonceSize), frame.subspan(kHeaderSize), header);
  if (!plain) return fail(kErrAuthentication);
  if (plain->empty() || plain->size() > kMaxPlaintext) return fail(kErrPlaintextSize);
  // Skips the version and direction bytes. Salt and counter are handed out only once the tag has
  // been checked, as they are part of the associated data, so the replay check can rely on them.
  ByteReader r(frame.subspan(2));
  Opened out;
  out.salt = *r.u32();
  out.counter = *r.u64();
  out.plain = std::move(*plain);
  return out;
}

// The acknowledge member is written in each hello, as null until the peer's nonce is known.
SecretBytes encode_hello(std::string_view role, std::string_view nonce,
                         const std::string* acknowledge) {
  json::Writer w;
  w.begin_object().member("type", kHelloType).member("role", role).member("nonce", nonce);
  w.key("acknowledge");
  if (acknowledge) {
    w.string(*acknowledge);
  } else {
    w.null();
  }
  w.end_object();
  return w.take_secret();
}

}  // namespace

Result<SecretBytes> decode_nonce(std::string_view text) {
  SecretBytes out;
  // The text length is checked first, so input of the wrong length is refused without being
  // decoded.
  if (text.size() != base64url_length(kNonceSize) || !base64url_decode_secret(text, out) ||
      out.size() != kNonceSize) {
    return fail(kErrNonceInvalid);
  }
  return out;
}

Result<SessionHello> parse_hello(ByteView plaintext, std::string_view expected_role) {
  SessionHello h;
  std::string type;
  auto st = json::decode_strict(plaintext, [&](json::Reader& r) {
    return json::read_object(
        r, {{"type", [&](json::Reader& x) { return json::read(x, type); }},
            {"role", [&](json::Reader& x) { return json::read(x, h.role); }},
            {"nonce", [&](json::Reader& x) { return json::read(x, h.nonce); }},
            {"acknowledge", [&](json::Reader& x) { return json::read(x, h.acknowledge); }}});
  });
  // Malformed JSON, a wrong type or role and a bad nonce in either place all give the same error.
  // A null acknowledge passes, since a first hello has nothing to acknowledge yet.
  if (!st || type != kHelloType || h.role != expected_role || !decode_nonce(h.nonce) ||
      (h.acknowledge && !decode_nonce(*h.acknowledge))) {
    return fail(kErrHelloInvalid);
  }
  return h;
}

Result<std::shared_ptr<Channel>> Channel::open(const Context& ctx, Transport transport,
                                               ByteView secret, std::string_view role,
                                               EntropySource& entropy, const SteadyClock& clock) {
  return open_session(ctx, std::move(transport), secret, role, entropy, false, clock);
}

Result<std::shared_ptr<Channel>> Channel::open_peer_session_v2(const Context& ctx,
                                                               Transport transport, ByteView secret,
                                                               std::string_view role,
                                                               EntropySource& entropy,
                                                               const SteadyClock& clock) {
  return open_session(ctx, std::move(transport), secret, role, entropy, true, clock);
}

// Runs the handshake on the caller's task and returns a channel only when each side has shown that
// it holds the other's nonce. On a failure the channel is dropped with started_ still false, so
// the caller's transport is not closed.
Result<std::shared_ptr<Channel>> Channel::open_session(const Context& ctx, Transport transport,
                                                       ByteView secret, std::string_view role,
                                                       EntropySource& entropy, bool peer_session_v2,
                                                       const SteadyClock& clock) {
  if (!transport) return fail(kErrTransportInvalid);
  if (secret.size() != 32) return fail(kErrSecretLength);
  if (role != kRoleInitiator && role != kRoleJoiner) return fail(kErrRoleInvalid);

  std::shared_ptr<Channel> c(new Channel(clock));
  c->transport_ = transport;
  c->role_ = std::string(role);
  c->peer_role_ = std::string(role == kRoleInitiator ? kRoleJoiner : kRoleInitiator);
  c->out_dir_ = role == kRoleInitiator ? 1 : 2;
  // Swaps the two direction values: 3 - 1 = 2 and 3 - 2 = 1.
  c->in_dir_ = 3 - c->out_dir_;
  {
    // These keys depend only on the secret, a fixed salt and the label, so hellos can be read
    // before any nonce is known. They come out the same whenever a channel is opened with the same
    // secret.
    std::string label = "bootstrap/";
    CADREM_ASSIGN(c->bootstrap_outgoing_, derive_aead(secret, as_bytes(kBootstrapSalt),
                                                      label + std::string(out_label(role))));
    CADREM_ASSIGN(c->bootstrap_incoming_, derive_aead(secret, as_bytes(kBootstrapSalt),
                                                      label + std::string(in_label(role))));
  }
  c->local_nonce_ = SecretBytes(kNonceSize);
  if (auto r = entropy.read(c->local_nonce_.span()); !r) {
    c->local_nonce_.clear();
    return fail_wrap(kErrEntropy, r.error());
  }
  // Since the bootstrap keys repeat between runs with one secret, this random salt is what sets
  // apart the AEAD nonces of different runs.
  c->bootstrap_salt_ = SecretBytes(kSaltSize);
  if (auto r = entropy.read(c->bootstrap_salt_.span()); !r) {
    c->local_nonce_.clear();
    return fail_wrap(kErrEntropy, r.error());
  }
  c->local_nonce_text_ = base64url_encode(c->local_nonce_.view());
  auto wipe_nonces = [&] {
    c->local_nonce_.clear();
    c->remote_nonce_.clear();
    secure_wipe(c->local_nonce_text_);
    secure_wipe(c->remote_nonce_text_);
  };

  std::string last_acknowledged;  // the remote nonce our last sent hello acknowledged
  bool remote_acknowledged = false;
  auto& frames = transport->incoming_frames();

  // Sends our nonce together with the remote one, if known. The counter moves on before the
  // transport is tried, so a failed send never reuses it, while last_acknowledged changes only
  // after a successful send, because the loop's exit depends on it.
  auto send_hello = [&]() -> Status {
    const std::string* ack = c->remote_nonce_text_.empty() ? nullptr : &c->remote_nonce_text_;
    SecretBytes text = encode_hello(c->role_, c->local_nonce_text_, ack);
    if (c->bootstrap_counter_ == kCounterMax) return fail(kErrCounterExhausted);
    CADREM_ASSIGN(Bytes frame,
                  seal_frame(*c->bootstrap_outgoing_, c->out_dir_, c->bootstrap_salt_.view(),
                             c->bootstrap_counter_, text.view()));
    text.clear();
    ++c->bootstrap_counter_;
    CADREM_TRY(transport->send_frame(ctx, frame));
    if (ack) last_acknowledged = *ack;
    return ok();
  };

  const SteadyTime deadline = clock.now() + kHandshakeTimeout;
  SteadyTime next_tick = clock.now() + kHelloInterval;
  // A failed first send is tolerated, as the tick repeats it; only an ended context stops the
  // handshake here.
  if (auto r = send_hello(); !r && ctx.done()) {
    wipe_nonces();
    return fail(kErrHandshakeAborted);
  }
  for (;;) {
    // Done when the peer's nonce is known, the peer has acknowledged ours, and our last successful
    // hello acknowledged the nonce we hold now. If the peer restarts with a new nonce, the third
    // test fails until a hello naming it has gone out.
    if (!c->remote_nonce_text_.empty() && remote_acknowledged &&
        last_acknowledged == c->remote_nonce_text_) {
      break;
    }
    // Index 0 is the context and index 1 the frame queue; no value means that the tick or the
    // deadline was reached.
    auto which = clock.wait_until({&ctx, &frames}, std::min(next_tick, deadline));
    if (which && *which == 0) {
      wipe_nonces();
      return fail(kErrHandshakeAborted);
    }
    if (!which) {
      const SteadyTime now = clock.now();
      if (now >= deadline) {
        wipe_nonces();
        return fail(kErrHandshakeTimeout);
      }
      if (now >= next_tick) {
        next_tick = now + kHelloInterval;
        ignore_result(send_hello(), "the hello is sent again at the next tick");
      }
      continue;
    }
    auto frame = frames.try_pop();
    // An empty queue is an error only if it is closed; otherwise the wait simply starts again.
    if (!frame) {
      if (frames.closed()) {
        wipe_nonces();
        return fail(kErrTransportClosed);
      }
      continue;
    }
    auto opened = open_frame(*c->bootstrap_incoming_, c->in_dir_, frame->view());
    frame->clear();
    // Frames that do not open or do not parse are skipped rather than fatal, so stray input cannot
    // end the handshake; it can only run into the deadline.
    if (!opened) continue;
    auto hello = parse_hello(opened->plain.view(), c->peer_role_);
    opened->plain.clear();
    if (!hello) continue;
    auto nonce = decode_nonce(hello->nonce);
    if (!nonce) continue;
    const bool acknowledges_local =
        hello->acknowledge && *hello->acknowledge == c->local_nonce_text_;
    // The peer is repeating itself, so it may have missed our hello: answer at once instead of at
    // the next tick.
    if (!c->remote_nonce_text_.empty() && hello->nonce == c->remote_nonce_text_) {
      ignore_result(send_hello(), "the hello is sent again at the next tick");
      remote_acknowledged = acknowledges_local;
      continue;
    }
    // Once a nonce is held, a different one is taken only from a hello that names our own. Ours is
    // drawn afresh for this open, so a hello recorded in an earlier run does not carry it and
    // cannot displace the peer.
    if (!c->remote_nonce_text_.empty() && !acknowledges_local) continue;
    // A first nonce, or a restarted peer that has seen ours.
    c->remote_nonce_.clear();
    secure_wipe(c->remote_nonce_text_);
    c->remote_nonce_ = std::move(*nonce);
    c->remote_nonce_text_ = hello->nonce;
    // Must follow the assignment above, so that this hello acknowledges the new nonce and not the
    // old one.
    ignore_result(send_hello(), "the hello is sent again at the next tick");
    remote_acknowledged = acknowledges_local;
  }

  // Both sides hash the same bytes: prefix, initiator's nonce, joiner's nonce.
  SecretBytes material = SecretBytes::from_string(kSessionPrefix);
  const bool initiator = c->role_ == kRoleInitiator;
  material.append(initiator ? c->local_nonce_.view() : c->remote_nonce_.view());
  material.append(initiator ? c->remote_nonce_.view() : c->local_nonce_.view());
  crypto::Digest256 session_salt = crypto::sha256(material.view());
  material.clear();
  WipeOnExit wipe_salt{std::span<uint8_t>(session_salt)};
  ByteView salt(session_salt.data(), session_salt.size());

  // The salt covers both nonces, so the session keys change with each handshake even though the
  // secret stays the same.
  auto out = derive_aead(secret, salt, "session/" + std::string(out_label(role)));
  auto in = derive_aead(secret, salt, "session/" + std::string(in_label(role)));
  if (!out || !in) {
    wipe_nonces();
    return std::unexpected(!out ? out.error() : in.error());
  }
  c->outgoing_ = std::move(*out);
  c->incoming_aead_ = std::move(*in);
  c->out_salt_ = SecretBytes(kSaltSize);
  if (auto r = entropy.read(c->out_salt_.span()); !r) {
    wipe_nonces();
    return fail_wrap(kErrEntropy, r.error());
  }
  // Derived from the same secret and salt under its own info string, then kept until it is claimed
  // once or the channel closes.
  if (peer_session_v2) {
    auto m = crypto::hkdf_sha256(secret, salt, as_bytes(kV2Info), kV2MaterialSize);
    if (!m) {
      wipe_nonces();
      return fail_wrap(kErrKeyDerivation, m.error());
    }
    MutexLock lock(c->v2_mu_);  // not shared yet; the lock keeps the rule simple
    c->v2_material_ = std::move(*m);
  }
  // Our last hello may have been lost, leaving the peer still in its handshake. Until this time,
  // frames the session key cannot open are also tried as hellos.
  c->linger_until_ = clock.now() + kLinger;
  ignore_result(c->gate_.try_push(true), "the gate is empty until it opens here");
  // A reader whose answers come within a loopback round trip or two polls for them rather
  // than sleeping (core/queue.h); one whose answers come later sleeps at once.
  c->incoming_.set_spin(kReaderSpin);
  // The task and the push callback hold a plain pointer, so they do not keep the channel alive.
  // close() removes the callback and the destructor joins the task before the object goes.
  Channel* raw = c.get();
  c->started_ = true;
  c->tasks_.spawn([raw] { raw->receive_loop(); });
  // Frames are opened on the thread that pushes them; those that came before, here.
  frames.set_on_push([raw] { raw->take_frames(false); });
  // Runs after the callback is installed. The other way round, a frame arriving between the two
  // steps would lie in the queue with nobody told of it.
  raw->take_frames(false);
  return c;
}

// Skipping close() for an unstarted channel also matters because close() waits for the gate, which
// opens only at the end of a successful handshake.
Channel::~Channel() {
  // A channel whose handshake failed never owned its transport.
  if (started_) ignore_result(close(), "a destructor has nobody to tell");
  tasks_.join();
}

// A transport without an end signal gets one that stands in for it, so the waits below need no
// special case.
const Waitable& Channel::transport_done() const {
  const Waitable* w = transport_->done_signal();
  return w ? *w : never_;
}

// Takes the gate's single token, which serves as a lock that can be waited for together with the
// channel's end and the context. After success the caller must call unlock_send().
Status Channel::lock_send(const Context& ctx) {
  for (;;) {
    auto which = wait_any({&done_, &ctx, &gate_});
    if (which && *which == 0) return fail(kErrChannelClosed);
    if (which && *which == 1) return std::unexpected(ctx.err().value_or(Error(kContextCanceled)));
    if (!gate_.try_pop()) continue;  // another sender took it first
    // The context or the channel may have ended while the token was being taken. It has to go back
    // before returning, or later senders and close() would wait for it in vain.
    if (auto e = ctx.err()) {
      unlock_send();
      return std::unexpected(*e);
    }
    if (done_.is_set()) {
      unlock_send();
      return fail(kErrChannelClosed);
    }
    return ok();
  }
}

Status Channel::send(const Context& ctx, ByteView plaintext) {
  if (plaintext.empty() || plaintext.size() > kMaxPlaintext) return fail(kErrPlaintextSize);
  if (done_.is_set()) return fail(kErrChannelClosed);
  CADREM_TRY(lock_send(ctx));
  struct Unlock {
    Channel* c;
    ~Unlock() { c->unlock_send(); }
  } unlock{this};
  if (done_.is_set()) return fail(kErrChannelClosed);
  CADREM_TRY(ctx.check());
  if (counter_ == kCounterMax) return fail(kErrCounterExhausted);
  CADREM_ASSIGN(Bytes frame,
                seal_frame(*outgoing_, out_dir_, out_salt_.view(), counter_, plaintext));
  ++counter_;  // never reused, even when the send fails
  // The gate is still held here, so frames reach the transport in the order of their counters.
  return transport_->send_frame(ctx, frame);
}

// The first authenticated frame fixes the peer's salt for the life of the channel. A later frame
// with another salt is refused, and one with the same salt is judged by its counter, so a replayed
// frame, which repeats both, is dropped.
bool Channel::accept_counter(uint32_t salt, uint64_t counter) {
  MutexLock lock(receive_mu_);
  if (!inbound_salt_) {
    inbound_salt_ = salt;
  } else if (*inbound_salt_ != salt) {
    return false;
  }
  return seen_inbound_.accept(counter);
}

// Returns false only if the frame does not open with the handshake key. A hello that opens but
// gets no answer still counts as handled.
bool Channel::handle_lingering_hello(ByteView frame) {
  auto opened = open_frame(*bootstrap_incoming_, in_dir_, frame);
  if (!opened) return false;
  auto hello = parse_hello(opened->plain.view(), peer_role_);
  opened->plain.clear();
  // This side left the handshake only after the peer had acknowledged its nonce, so a hello from
  // that same peer that still needs an answer names both nonces. Others are ignored.
  if (!hello || hello->nonce != remote_nonce_text_ || !hello->acknowledge ||
      *hello->acknowledge != local_nonce_text_) {
    return true;
  }
  // The answer needs the gate because it uses the transport, as send() does, and because close()
  // wipes the salt and nonces only while holding it.
  if (!lock_send(Context())) return true;
  const SteadyTime now = clock_.now();
  if (!done_.is_set() &&
      (!last_bootstrap_response_ || now - *last_bootstrap_response_ >= kHelloInterval)) {
    // Set before the send, so a failed answer also counts against the limit of one per
    // kHelloInterval.
    last_bootstrap_response_ = now;
    SecretBytes text = encode_hello(role_, local_nonce_text_, &remote_nonce_text_);
    if (bootstrap_counter_ != kCounterMax) {
      auto sealed = seal_frame(*bootstrap_outgoing_, out_dir_, bootstrap_salt_.view(),
                               bootstrap_counter_, text.view());
      text.clear();
      if (sealed) {
        ++bootstrap_counter_;
        // The gate is held during this send, so a stalled transport may delay other senders and
        // the receive task by about a second, not without end.
        auto [ctx, cancel] = Context::with_timeout(Context(), std::chrono::seconds(1), clock_);
        CancelOnExit end(cancel);
        ignore_result(transport_->send_frame(ctx, *sealed),
                      "the peer sends its hello again until one answer comes through");
      }
    }
  }
  unlock_send();
  return true;
}

// Runs only on the receive task while taking_ is set, which keeps pushing threads from filling the
// room it has seen. With the queue full it holds back further frames until the reader makes room.
void Channel::deliver(SecretBytes plain) {
  // The receive task is the only producer, so room seen here stays room until it pushes.
  for (;;) {
    if (done_.is_set()) return;  // wiped as it goes out of scope
    if (incoming_.size() < incoming_.capacity()) {
      ignore_result(incoming_.try_push(std::move(plain)), "room was seen; it fails only closed");
      return;
    }
    // With the queue still full and the transport gone, the waiting message is given up and the
    // channel closed.
    if (transport_done().ready()) {
      ignore_result(close(), "the channel's end is what its reader sees");
      return;
    }
    // The reader making room sets off none of these signals, so the wait is cut to 5 ms and the
    // size is looked at again.
    ignore_result(wait_any({&done_, &transport_done()}, 5ms), "the loop looks at each again");
  }
}

// Lets one thread at a time take frames, which keeps them in order. If thread B pushes while A is
// taking, B sets take_again_ and returns; A finds the mark under the lock before it gives up
// taking_ and makes another pass, so B's frame is not missed.
void Channel::take_frames(bool receive_task) {
  {
    MutexLock lock(take_mu_);
    take_again_ = true;
    if (receive_task) {
      // The receive task waits for its turn instead of leaving, since the work it was kicked for
      // is work the pushing thread could not do.
      take_cv_.wait(lock.native(), [&]() REQUIRES(take_mu_) { return !taking_; });
    } else if (taking_) {
      return;  // the thread taking them sees the mark
    }
    taking_ = true;
  }
  bool left = false;
  for (;;) {
    {
      MutexLock lock(take_mu_);
      // A pushing thread that left something stops even if the mark is set again: the receive task
      // sets the mark itself when the kick below brings it here.
      if (!take_again_ || left) {
        taking_ = false;
        break;
      }
      take_again_ = false;
    }
    left = !take_frames_once(receive_task);
  }
  take_cv_.notify_all();
  if (left) ignore_result(receive_task_kick_.try_push(true), "a kick already waiting will do");
}

// Returns false if something is left that only the receive task may do, and true once the queue is
// empty or the channel has ended. The caller holds taking_, which is also what protects hello_.
bool Channel::take_frames_once(bool receive_task) {
  auto& frames = transport_->incoming_frames();
  if (hello_.size() > 0) {
    // Left by a pushing thread, which took nothing after it.
    if (!receive_task) return false;
    ignore_result(handle_lingering_hello(hello_.view()), "a frame that is no hello is dropped");
    hello_.clear();
  }
  for (;;) {
    if (done_.is_set()) return true;
    // Waiting for room, a lingering hello's answer (a send) and the transport's end are the
    // receive task's: a pushing thread must not wait.
    if (!receive_task && (incoming_.size() >= incoming_.capacity() || frames.closed()))
      return false;
    auto frame = frames.try_pop();
    if (!frame) return true;
    // A hello that the peer sends again until it hears ours is sealed with the handshake's key:
    // only what the session key does not open is tried with that one, so that session frames
    // are not opened twice while the handshake lingers.
    auto opened = open_frame(*incoming_aead_, in_dir_, frame->view());
    if (!opened && clock_.now() < linger_until_) {
      if (!receive_task) {
        // There is one slot, so the pushing thread must stop here; taking another frame could
        // overwrite this one and would overtake it.
        hello_ = std::move(*frame);
        return false;
      }
      ignore_result(handle_lingering_hello(frame->view()), "a frame that is no hello is dropped");
    }
    frame->clear();
    if (!opened) continue;
    // Comes after the frame has been authenticated, so a forged frame can neither fix the peer's
    // salt nor use up a counter.
    if (!accept_counter(opened->salt, opened->counter)) continue;
    // A pushing thread saw room, and only the reader takes from the queue.
    if (!receive_task) {
      ignore_result(incoming_.try_push(std::move(opened->plain)),
                    "room was seen; it fails only closed");
    } else {
      deliver(std::move(opened->plain));
    }
  }
}

void Channel::receive_loop() {
  auto& frames = transport_->incoming_frames();
  for (;;) {
    // Index 0 is the channel's end, 1 a kick and 2 the transport's end.
    auto which = wait_any({&done_, &receive_task_kick_, &transport_done()});
    if (!which || *which == 0) break;
    ignore_result(receive_task_kick_.try_pop(), "the kick only wakes the task");
    take_frames(true);
    if (done_.is_set()) break;
    // The channel closes only when the transport has ended and its queue is empty, so frames that
    // came in before the end are still delivered.
    if ((*which == 2 || frames.closed()) && frames.size() == 0) {
      ignore_result(close(), "the channel's end is what its reader sees");
      break;
    }
  }
  // Tells the reader that nothing more will come.
  incoming_.close();
}

// The steps run once; a second caller waits for them to finish and gets the same result.
Status Channel::close() {
  std::call_once(close_once_, [this] {
    {
      MutexLock lock(v2_mu_);
      // Set under the lock that the v2 claim takes, so a claim either completes before the
      // material is wiped or sees the channel closed.
      done_.set();
      v2_material_.clear();
    }
    // Waits for a pushing thread that is taking frames.
    transport_->incoming_frames().set_on_push(nullptr);
    close_err_ = transport_->close();
    // Waits for a send in progress before the salts and nonces go.
    ignore_result(gate_.pop(Context()), "a context that never ends: it waits for the gate");
    out_salt_.clear();
    bootstrap_salt_.clear();
    local_nonce_.clear();
    remote_nonce_.clear();
    // The token goes back for good; a sender that picks it up finds done_ set and returns it.
    unlock_send();
  });
  return close_err_;
}

Result<PeerSessionV2Keying> Channel::claim_peer_session_v2_keying(std::string_view role) {
  MutexLock lock(v2_mu_);
  if (done_.is_set()) return fail(kErrV2Closed);
  if (role != role_) return fail(kErrV2RoleMismatch);
  // Covers a channel opened without v2 as well as a second claim, since the first one empties the
  // material.
  if (v2_material_.size() != kV2MaterialSize) return fail(kErrV2Unavailable);
  PeerSessionV2Keying k;
  // The 48 bytes split into a 32-byte root key and a 16-byte attempt id.
  k.root_key = SecretBytes(v2_material_.view().first(32));
  k.attempt_id = SecretBytes(v2_material_.view().subspan(32));
  k.generation = 1;
  v2_material_.clear();
  return k;
}

}  // namespace cadrem::payload
