/*
 * Carries a client from checked configuration through dialing and reading to a shutdown that
 * either side may start. connect() dials without holding mu_, then hands the connection to
 * read_loop() on the task group, which sorts messages into control records and sealed signals.
 * close() and the end of read_loop() both set closed_, and close_outputs() closes the queues once,
 * whichever gets there first. mu_ guards the state fields, while write_mu_ keeps sealing and
 * writing in step and is taken before mu_.
 */
#include "peer/rendezvous/client.h"

#include "core/ignore.h"
#include "core/json.h"
#include "core/thread_annotations.h"

namespace cadrem::rendezvous {
namespace {

// The defaults are values that read_control() refuses, so a record that lacks a member fails its
// checks.
struct Control {
  std::string kind;
  int64_t version = 0;
  std::string state;
  int64_t peer_count = 0;
};

bool read_control(std::string_view message, Control& out) {
  Status st = json::decode_strict(as_bytes(message), [&](json::Reader& r) {
    return json::read_object(
        r, {{"kind", [&](json::Reader& rr) { return json::read(rr, out.kind); }},
            {"version", [&](json::Reader& rr) { return json::read(rr, out.version); }},
            {"state", [&](json::Reader& rr) { return json::read(rr, out.state); }},
            {"peerCount", [&](json::Reader& rr) { return json::read(rr, out.peer_count); }}});
  });
  // For example, version 1 with state "ready" and peerCount 2 passes, while version 2 or peerCount
  // 3 is refused.
  return st && out.kind == kControlKind && out.version == 1 &&
         (out.state == kStateWaiting || out.state == kStateReady) &&
         (out.peer_count == 1 || out.peer_count == 2);
}

}  // namespace

Result<std::unique_ptr<Client>> new_client(std::string_view base_url, std::string_view room_id,
                                           std::shared_ptr<signaling::Codec> codec,
                                           AdmissionHeaders headers) {
  if (base_url.empty() || !codec || !is_canonical_room_id(room_id)) {
    return fail(kConfigurationInvalid);
  }
  auto parsed = parse_url(base_url);
  if (!parsed) return fail(kConfigurationInvalid);
  Url endpoint = std::move(*parsed);
  if (endpoint.scheme == "http") {
    endpoint.scheme = "ws";
  } else if (endpoint.scheme == "https") {
    endpoint.scheme = "wss";
  } else if (endpoint.scheme != "ws" && endpoint.scheme != "wss") {
    return fail(kSchemeInvalid);
  }
  endpoint.path = rendezvous_path(room_id);
  endpoint.query.reset();
  endpoint.fragment.reset();
  CADREM_TRY(validate_admission_headers(headers));
  return std::unique_ptr<Client>(
      new Client(std::move(endpoint), std::move(codec), std::move(headers)));
}

Client::Client(Url endpoint, std::shared_ptr<signaling::Codec> codec, AdmissionHeaders headers)
    : endpoint_(std::move(endpoint)), codec_(std::move(codec)), headers_(std::move(headers)) {}

Client::~Client() {
  // If close() has already run, this call returns at once, and the join is what keeps the members
  // alive until the reader has stopped using them.
  ignore_result(close(), "a destructor has nobody to tell");
  tasks_.join();
}

State Client::state() const {
  MutexLock lock(mu_);
  return state_;
}

void Client::set_state_locked(std::string_view state) {
  // Repeated states are not announced again. Once closed_ is set only "closed" gets through, so a
  // "ready" record still being handled during close() cannot reopen the state.
  if (outputs_closed_ || (closed_ && state != kStateClosed) || state == state_) return;
  state_ = std::string(state);
  ignore_result(states_.try_push(state_), "a full queue drops the notice; state() still tells");
}

void Client::emit_error_locked(Error e) {
  if (outputs_closed_) return;
  ignore_result(errors_.try_push(std::move(e)), "a full error queue keeps the first errors");
}

void Client::emit_error(Error e) {
  MutexLock lock(mu_);
  emit_error_locked(std::move(e));
}

void Client::close_outputs() {
  MutexLock lock(mu_);
  // Both close() and read_loop() may arrive here. The flag is set under mu_, so the emitters,
  // which hold mu_ too, stop offering before the queues close.
  if (outputs_closed_) return;
  outputs_closed_ = true;
  signals_.close();
  states_.close();
  errors_.close();
}

Status Client::connect(const Context& ctx) {
  Context dial_ctx;
  Canceler cancel;
  {
    MutexLock lock(mu_);
    if (closed_) return fail(kClosed);
    // A client carries one connection in its life: when the reader ends it sets closed_, so a
    // later call is refused by the check above.
    if (connecting_ || conn_ || reader_active_) return fail(kAlreadyConnected);
    connecting_ = true;
    std::tie(dial_ctx, cancel) = Context::with_cancel(ctx);
    // Lets close() interrupt the dial from another thread.
    dial_cancel_ = cancel;
    set_state_locked(kStateConnecting);
  }
  CancelOnExit cancel_on_exit(cancel);

  WebSocketDialOptions options;
  options.handshake_timeout = kHandshakeTimeout;
  options.read_limit = kMaxMessageBytes;
  if (!headers_.role.empty()) {
    options.headers = {{std::string(kHeaderRole), headers_.role},
                       {std::string(kHeaderCredential), headers_.credential},
                       {std::string(kHeaderProof), headers_.proof},
                       {std::string(kHeaderProofNonce), headers_.proof_nonce}};
  }
  // mu_ is not held here, because the dial may take the full ten seconds and close() and state()
  // must get through meanwhile.
  auto conn = dial_websocket(dial_ctx, endpoint_, options);

  MutexLock lock(mu_);
  connecting_ = false;
  dial_cancel_.reset();
  if (!conn) {
    if (closed_) return fail(kClosed);
    // closed_ stays false although the state reads "closed", and that is what lets a later
    // connect() try again.
    set_state_locked(kStateClosed);
    return fail_wrap(kConnectFailed, conn.error());
  }
  if (closed_) {
    // close() found no conn_ to take, so this connection is closed here, after releasing mu_
    // because closing blocks.
    lock.unlock();
    ignore_result((*conn)->close(),
                  "the client was closed meanwhile, which is what the caller is told");
    return fail(kClosed);
  }
  // Connection, flag and reader are set up under one hold of mu_, so close() sees either none of
  // them or a reader it has to wait for.
  conn_ = *conn;
  reader_active_ = true;
  tasks_.spawn([this, c = *conn] { read_loop(c); });
  // The state stays "connecting" until the server's first control record.
  return {};
}

Status Client::send_signal(const Context& ctx, const signaling::Signal& signal) {
  CADREM_TRY(signal.validate());
  // Held to the end so that sequence numbers reach the wire in the order they were sealed.
  MutexLock write_lock(write_mu_);
  std::shared_ptr<WebSocketConn> conn;
  {
    MutexLock lock(mu_);
    // The copied pointer keeps the connection alive if close() clears conn_ during the write.
    conn = conn_;
  }
  if (!conn) return fail(kNotOpen);
  CADREM_ASSIGN(signaling::Envelope envelope, codec_->seal(signal));
  const std::string message = signaling::write_envelope_json(envelope);
  // The limit is on the sealed JSON text: 65536 bytes pass, 65537 do not.
  if (message.empty() || message.size() > kMaxMessageBytes) return fail(kFrameInvalid);
  // The socket's own timer is on the real clock.
  SteadyTime deadline = real_steady_clock().now() + kWriteTimeout;
  // The earlier bound wins: with 3 seconds left in the context, the write gets 3 and not 5.
  if (auto d = ctx.deadline_on(real_steady_clock()); d && *d < deadline) deadline = *d;
  if (auto st = conn->write_text(message, deadline); !st) {
    return fail_wrap(kSendFailed, st.error());
  }
  return {};
}

// True means the message has been dealt with, malformed control records included, so read_loop()
// does not go on to parse it as an envelope.
bool Client::handle_control(std::string_view message) {
  // An envelope never holds this text: its members are numbers and base64url.
  if (message.find(kControlKind) == std::string_view::npos) return false;
  Control control;
  if (!read_control(message, control)) {
    emit_error(Error(kControlInvalid));
    return true;
  }
  MutexLock lock(mu_);
  set_state_locked(control.state);
  return true;
}

void Client::read_loop(const std::shared_ptr<WebSocketConn>& conn) {
  for (;;) {
    auto message = conn->read();
    if (!message) {
      // close() sets done_ before it closes the socket, so a read failure it caused is not
      // reported as an error.
      if (!done_.is_set()) emit_error(Error(kSocketError));
      break;
    }
    if (!message->text || message->data.empty()) {
      emit_error(Error(kFrameTooLargeOrNonText));
      break;
    }
    if (handle_control(message->data)) continue;

    auto envelope = signaling::parse_envelope_json(message->data);
    if (!envelope) {
      emit_error(Error(kInvalidEnvelope));
      // A bad envelope or a signal that fails to open costs only that message; socket errors,
      // non-text or empty frames and a full signal queue end the loop.
      continue;
    }
    auto signal = codec_->open(*envelope);
    if (!signal) {
      emit_error(signal.error());
      continue;
    }
    // Held across the check and the push, so close_outputs() cannot run between them.
    MutexLock lock(mu_);
    if (outputs_closed_) break;
    if (signals_.try_push(std::move(*signal))) continue;
    if (done_.is_set()) break;
    emit_error_locked(Error(kSignalQueueLimit));
    break;
  }

  ignore_result(conn->close(), "the reader has ended; the connection's close changes nothing");
  {
    MutexLock lock(mu_);
    closed_ = true;
    // If close() has already taken conn_, it has set the final state too.
    if (conn_ == conn) {
      conn_.reset();
      set_state_locked(kStateClosed);
    }
    reader_active_ = false;
  }
  close_outputs();
  // Set last, so a close() that waits for it returns with the queues already closed.
  reader_done_.set();
}

Status Client::close() {
  std::shared_ptr<WebSocketConn> conn;
  std::optional<Canceler> dial_cancel;
  bool reader_active = false;
  {
    MutexLock lock(mu_);
    // Later callers return at once, even while the first is still shutting down.
    if (close_started_) return {};
    close_started_ = true;
    done_.set();
    closed_ = true;
    conn = std::move(conn_);
    conn_.reset();
    dial_cancel = dial_cancel_;
    reader_active = reader_active_;
    set_state_locked(kStateClosed);
  }
  if (dial_cancel) (*dial_cancel)();

  Status result;
  if (conn) {
    // Waits for a send in progress, so the close frame does not cut into a signal.
    MutexLock write_lock(write_mu_);
    ignore_result(
        conn->write_close(kCloseNormal, kCloseReason, real_steady_clock().now() + kCloseTimeout),
        "best effort: the connection is closed next either way");
    result = conn->close();
  }
  if (reader_active) {
    // An earlier socket error is kept in preference to the timeout.
    if (!reader_done_.wait_for(kCloseTimeout) && result) result = fail(kCloseTimeoutCode);
  } else {
    // Without a reader nobody else would close the queues, and their consumers would never learn
    // of the end.
    close_outputs();
    reader_done_.set();
  }
  return result;
}

}  // namespace cadrem::rendezvous
