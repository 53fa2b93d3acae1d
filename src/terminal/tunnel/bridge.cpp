/*
 * Joins a local socket to an encrypted channel through two pump tasks, with run() supervising them
 * on the caller's thread. The pumps meter and copy data, and note progress through
 * mark_activity(), which pushes back the supervisor's idle deadline. Whichever task first sees an
 * end or a failure calls terminate(), which fixes the outcome, cancels the pumps' context, closes
 * both sides and sets done_. Only done_ takes the supervisor out of its loop, and it then joins
 * the pumps before returning the stored outcome. Flags shared between these tasks are guarded by
 * mu_.
 */
#include "terminal/tunnel/bridge.h"

#include <cstring>

#include "core/ignore.h"
#include "terminal/tunnel/errors.h"

namespace cadrem::tunnel {

Result<std::shared_ptr<StreamBridge>> StreamBridge::create(
    std::unique_ptr<TcpStream> socket, std::shared_ptr<streamcrypto::Channel> secure,
    std::shared_ptr<GrantLedger> ledger, ByteView stream_id, std::chrono::nanoseconds idle) {
  // The ledger must be checked before construction, because the constructor takes its clock from
  // it. The size check is what makes the constructor's fixed 16-byte copy valid.
  if (!socket || !secure || !ledger || stream_id.size() != 16 || idle <= idle.zero())
    return fail(kErrBridgeInvalid);
  return std::shared_ptr<StreamBridge>(
      new StreamBridge(std::move(socket), std::move(secure), std::move(ledger), stream_id, idle));
}

StreamBridge::StreamBridge(std::unique_ptr<TcpStream> socket,
                           std::shared_ptr<streamcrypto::Channel> secure,
                           std::shared_ptr<GrantLedger> ledger, ByteView stream_id,
                           std::chrono::nanoseconds idle)
    : socket_(std::move(socket)),
      secure_(std::move(secure)),
      ledger_(std::move(ledger)),
      clock_(ledger_->clock()),
      idle_(idle) {
  std::memcpy(stream_id_.data(), stream_id.data(), 16);
}

StreamBridge::~StreamBridge() {
  // A terminal send can outlast send_terminal_record(), which stops waiting at its time-out, so
  // tasks may still be running here.
  sends_.join();
  secure_wipe(stream_id_.data(), stream_id_.size());
}

Status StreamBridge::run(const Context& ctx) {
  Context run_ctx;
  {
    std::lock_guard lock(mu_);
    if (started_) return fail(kErrBridgeAlreadyStarted);
    if (terminal_) return term_err_ ? Status(std::unexpected(*term_err_)) : ok();
    started_ = true;
    last_active_ = clock_.now();
    // The pumps get a child context, so terminate() can stop them without touching the caller's.
    // The supervisor waits on the caller's own ctx and so can tell an outside cancellation from
    // the stream's own end.
    auto [c, cancel] = Context::with_cancel(ctx);
    run_ctx = c;
    cancel_run_ = cancel;
  }
  TaskGroup pumps;
  pumps.spawn([this, run_ctx] { socket_to_peer(run_ctx); });
  pumps.spawn([this, run_ctx] { peer_to_socket(run_ctx); });

  SteadyTime timer = clock_.now() + idle_;
  for (;;) {
    auto which = clock_.wait_until({&done_, &activity_, &ctx}, timer);
    if (which && *which == 0) break;
    if (which && *which == 1) {
      ignore_result(activity_.try_pop(), "one pending signal stands for any number of activities");
      timer = clock_.now() + idle_;
      continue;
    }
    if (which && *which == 2) {
      reset_and_terminate(kResetContext, *ctx.err());
      // Go round again rather than return: a pump may be partway through terminate(), and done_ is
      // set only after both sides are closed.
      continue;
    }
    SteadyTime last;
    {
      std::lock_guard lock(mu_);
      last = last_active_;
    }
    auto since = clock_.now() - last;
    // The timer can fire between mark_activity() storing the time and its signal being taken, so
    // the stored time decides. With a 60 s limit and activity 45 s ago, the timer is set 15 s
    // ahead.
    if (since < idle_) {
      timer = clock_.now() + (idle_ - since);
    } else {
      reset_and_terminate(kResetIdle, Error(kErrStreamIdleTimeout));
    }
  }
  std::optional<Error> result;
  {
    std::lock_guard lock(mu_);
    result = term_err_;
  }
  cancel_run_();
  pumps.join();
  if (result) return std::unexpected(*result);
  return ok();
}

void StreamBridge::pump_failed(const Context& run_ctx, uint16_t reason, Error e) {
  // terminate() cancels this context before it closes the socket, so errors that the closing
  // itself causes in a pump end here.
  if (run_ctx.done()) return;
  reset_and_terminate(reason, std::move(e));
}

void StreamBridge::socket_to_peer(Context run_ctx) {
  Bytes buf(kMaxStreamPayload);
  std::array<uint8_t, 16> id;
  {
    std::lock_guard lock(mu_);
    // A private copy, since terminate() wipes the member while a pump may still be using it, and
    // the ledger is called without the lock.
    id = stream_id_;
  }
  for (;;) {
    auto n = socket_->read(buf);
    // Checked before the count is used, as the copy below would otherwise read past buf.
    if (n && *n > buf.size()) {
      pump_failed(run_ctx, kResetLocalFailure, Error(kErrSocketReadCountInvalid));
      break;
    }
    if (n && *n > 0) {
      // Bytes are charged before they are sent, and only the payload counts: "hello" costs 5
      // though its record is 6 bytes long.
      if (auto w = ledger_->wait_consume(run_ctx, id, static_cast<int64_t>(*n), ledger_now()); !w) {
        pump_failed(run_ctx, kResetLedger, w.error());
        break;
      }
      SecretBytes record(*n + 1);
      record[0] = kRecordData;
      std::memcpy(record.data() + 1, buf.data(), *n);
      if (auto s = secure_->send(run_ctx, record.view()); !s) {
        pump_failed(run_ctx, kResetLocalFailure, s.error());
        break;
      }
      mark_activity();
      continue;
    }
    if (!n) {
      // End of input arrives as an error code, not as a zero count. It ends this pump only; the
      // other direction keeps running.
      if (n.error().is(kErrSocketEof)) {
        send_local_half_close(run_ctx);
      } else {
        bool ended;
        {
          std::lock_guard lock(mu_);
          ended = terminal_;
        }
        if (!ended) pump_failed(run_ctx, kResetLocalFailure, n.error());
      }
      break;
    }
    // A zero count without an error is treated as a failure, since retrying could spin for ever.
    pump_failed(run_ctx, kResetLocalFailure, Error(kErrNoProgress));
    break;
  }
  secure_wipe(buf);
  secure_wipe(id.data(), id.size());
}

void StreamBridge::peer_to_socket(Context run_ctx) {
  std::array<uint8_t, 16> id;
  {
    std::lock_guard lock(mu_);
    id = stream_id_;
  }
  Queue<Bytes>& in = secure_->incoming();
  for (;;) {
    auto which = wait_any({&run_ctx, &done_, &in});
    if (!which || *which != 2) break;
    auto plain = in.try_pop();
    if (!plain) {
      // An empty pop from an open queue is just a wake-up without a record. Only a closed queue
      // that yields nothing means the channel has gone.
      if (!in.closed()) continue;
      pump_failed(run_ctx, kResetLocalFailure, Error(kErrEncryptedStreamClosed));
      break;
    }
    auto rec = unmarshal_stream_record(*plain, kMaxStreamRecord);
    // Wiped before the result is looked at, so a malformed record is cleared too.
    secure_wipe(*plain);
    if (!rec) {
      pump_failed(run_ctx, kResetProtocol, rec.error());
      break;
    }
    if (rec->kind == kRecordData) {
      bool after_half;
      {
        std::lock_guard lock(mu_);
        after_half = remote_half_;
      }
      if (after_half) {
        pump_failed(run_ctx, kResetProtocol, Error(kErrDataAfterHalfClose));
        break;
      }
      if (auto w = ledger_->wait_consume(run_ctx, id, static_cast<int64_t>(rec->data.size()),
                                         ledger_now());
          !w) {
        pump_failed(run_ctx, kResetLedger, w.error());
        break;
      }
      if (auto w = write_all(rec->data.view()); !w) {
        pump_failed(run_ctx, kResetLocalFailure, w.error());
        break;
      }
      mark_activity();
      continue;
    }
    if (rec->kind == kRecordHalfClose) {
      bool duplicate;
      {
        std::lock_guard lock(mu_);
        duplicate = remote_half_ || terminal_;
        remote_half_ = true;
      }
      if (duplicate) {
        pump_failed(run_ctx, kResetProtocol, Error(kErrDuplicateHalfClose));
        break;
      }
      if (auto c = socket_->close_write(); !c) {
        pump_failed(run_ctx, kResetLocalFailure, c.error());
        break;
      }
      {
        std::lock_guard lock(mu_);
        // Kept apart from remote_half_, which is set on receipt. The other pump may test for
        // completion in between, and must not send Close before the socket's write side is really
        // shut.
        remote_half_applied_ = true;
      }
      mark_activity();
      finish_if_half_closed(run_ctx);
      continue;
    }
    if (rec->kind == kRecordReset) {
      // The peer has already ended the stream, so no terminal record is sent back.
      terminate(Error(kErrStreamResetByPeer));
      break;
    }
    // Close: only once both directions are finished.
    if (!wait_local_half_sent(run_ctx) || !both_half_closed()) {
      pump_failed(run_ctx, kResetProtocol, Error(kErrPrematureStreamClose));
    } else {
      terminate(std::nullopt);
    }
    break;
  }
  secure_wipe(id.data(), id.size());
}

void StreamBridge::send_local_half_close(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (local_half_ || terminal_) return;
    local_half_ = true;
  }
  uint8_t record = kRecordHalfClose;
  Status sent = secure_->send(ctx, ByteView(&record, 1));
  {
    std::lock_guard lock(mu_);
    local_half_sent_ = sent.has_value();
    // Set after a failed send as well, so that a waiter wakes and reads local_half_sent_ as false.
    local_half_signal_.set();
  }
  if (!sent) {
    pump_failed(ctx, kResetLocalFailure, sent.error());
    return;
  }
  mark_activity();
  finish_if_half_closed(ctx);
}

// Covers a peer whose Close arrives while our HalfClose send has yet to return. If that send was
// never begun, the peer cannot have seen both directions finish, so the answer is false at once.
bool StreamBridge::wait_local_half_sent(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!local_half_) return false;
    if (local_half_sent_) return true;
  }
  auto which = wait_any({&local_half_signal_, &done_, &ctx});
  if (!which || *which != 0) return false;
  std::lock_guard lock(mu_);
  return local_half_sent_;
}

bool StreamBridge::both_half_closed() {
  std::lock_guard lock(mu_);
  return local_half_sent_ && remote_half_applied_ && !terminal_;
}

void StreamBridge::finish_if_half_closed(const Context& ctx) {
  // Each pump calls this after finishing its half, and both may find the two halves complete. The
  // claim lets just one of them send Close.
  if (!both_half_closed() || !claim_terminal_signal()) return;
  Status sent = send_terminal_record(ctx, kRecordClose, 0);
  // Both directions are complete. When both ends finish at once their Close records cross, and
  // the peer's end may take the stream with it before ours goes: that is a clean end too, and a
  // reset would throw away what the local program has yet to read. Only our own cancellation
  // is not.
  if (!sent && ctx.err()) {
    terminate(sent.error());
    return;
  }
  terminate(std::nullopt);
}

// The claim is never given back, so a stream sends at most one terminal record, either Close or
// Reset.
bool StreamBridge::claim_terminal_signal() {
  std::lock_guard lock(mu_);
  if (terminal_ || signal_claimed_) return false;
  signal_claimed_ = true;
  return true;
}

Status StreamBridge::send_terminal_record(const Context& ctx, uint8_t kind, uint16_t reason) {
  CADREM_ASSIGN(Bytes record, marshal_terminal_record(kind, reason));
  auto [send_ctx, cancel] = Context::with_timeout(ctx, kTerminalRecordTimeout, clock_);
  auto result = std::make_shared<Queue<Status>>(1);
  // The task holds its own references to the channel and the result queue and does not capture
  // this, so it can finish after the caller has given up waiting.
  sends_.spawn([secure = secure_, record = std::move(record), send_ctx, result]() mutable {
    Status s = secure->send(send_ctx, record);
    secure_wipe(record);
    ignore_result(result->try_push(std::move(s)),
                  "one send a task: the queue has room for its result");
  });
  // The result is pushed before the time-out's context is cancelled, so a send that finished
  // is never reported as cut short.
  auto got = result->pop(send_ctx);
  cancel();
  if (!got) return std::unexpected(got.error());
  return std::move(*got);
}

void StreamBridge::reset_and_terminate(uint16_t reason, Error e) {
  // Under a background context, so the reset leaves within 1 s even after cancellation.
  if (claim_terminal_signal())
    ignore_result(send_terminal_record(Context::background(), kRecordReset, reason),
                  "the stream is ending with its own error, which is what counts");
  // Runs even when the claim was lost, for instance to a Close still being sent; terminate() keeps
  // whichever outcome reaches it first.
  terminate(std::move(e));
}

void StreamBridge::terminate(std::optional<Error> e) {
  std::array<uint8_t, 16> id;
  Canceler cancel;
  const bool failed = e.has_value();
  {
    std::lock_guard lock(mu_);
    // The first caller decides the outcome, and later calls change nothing.
    if (terminal_) return;
    terminal_ = true;
    term_err_ = std::move(e);
    id = stream_id_;
    secure_wipe(stream_id_.data(), stream_id_.size());
    cancel = cancel_run_;
  }
  // Must come before the socket is closed, so that pump_failed() ignores the errors this causes.
  // Closing the socket is still needed, as its read takes no context to cancel.
  cancel();
  ledger_->end_stream(id);
  secure_wipe(id.data(), id.size());
  // Only a clean close ends the local connection as complete; every other end resets it, so
  // that a program reading to the end of the stream cannot take a cut-short one for whole.
  if (failed) {
    socket_->reset();
  } else {
    socket_->close();
  }
  secure_->close();
  done_.set();
}

void StreamBridge::mark_activity() {
  {
    std::lock_guard lock(mu_);
    if (terminal_) return;
    // Stored before the signal is pushed, so a supervisor woken by its timer finds the newest
    // time.
    last_active_ = clock_.now();
  }
  ignore_result(activity_.try_push(1), "a wake-up already queued does as well");
}

Status StreamBridge::write_all(ByteView data) {
  while (!data.empty()) {
    // Set anew for each write, so the limit applies to one stalled write and not to the whole
    // record. If 10000 of 16353 bytes are taken, that counts as activity and the other 6353 get a
    // fresh limit.
    socket_->set_write_timeout(idle_);
    CADREM_ASSIGN(size_t n, socket_->write(data));
    if (n > data.size()) return fail(kErrSocketWriteCountInvalid);
    if (n == 0) return fail(kErrNoProgress);
    mark_activity();
    data = data.subspan(n);
  }
  return ok();
}

}  // namespace cadrem::tunnel
