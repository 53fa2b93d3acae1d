/*
 * Takes one side of a terminal session from its first hello to its closing record. The steps up to
 * the lease share one time-limited context; the SSH part then runs under a second one that carries
 * the lease's deadline. Work that must go on at the same time runs in tasks that post their
 * outcome to small queues: the first decisive outcome is taken, a context is cancelled to release
 * the others, and they are joined before the locals they refer to go away. The channel's incoming
 * queue has one reader at a time, so the order of joins and closing messages matters.
 */
#include "terminal/terminalsession/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "core/ignore.h"
#include "core/queue.h"
#include "core/secret_bytes.h"
#include "core/task_group.h"
#include "platform/net/tcp.h"
#include "terminal/sshterminal/client.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/sshterminal/fd.h"
#include "terminal/sshterminal/keys.h"
#include "terminal/sshterminal/server.h"
#include "terminal/terminalsession/errors.h"

namespace cadrem::terminalsession {
namespace {

using namespace std::chrono_literals;
using sshterminal::kErrEndOfInput;

// The closing answers are bounded waits on the peer, on the real clock and outside every
// session context: the session's own clock may stand still once it is ending.
constexpr auto kCloseAnswer = 500ms;
constexpr auto kVerdictAnswer = 1s;
constexpr auto kDialTimeout = 5s;

// Tells a context that ran out of time from one that was cancelled; false while it is still
// running.
bool deadline_reached(const Context& c) {
  auto e = c.err();
  return e && e->code() == kContextDeadlineExceeded;
}

// A closed channel becomes the end of input, while context errors pass unchanged, so callers can
// still tell a deadline from a cancellation.
Result<SecretBytes> receive(const Context& ctx, MessageChannel& ch) {
  auto m = ch.incoming().pop(ctx);
  if (!m) {
    if (m.error().is(kQueueClosed)) return fail(kErrEndOfInput);
    return fail(m.error());
  }
  return std::move(*m);
}

Status send_text(const Context& ctx, MessageChannel& ch, std::string_view text) {
  return ch.send(ctx, as_bytes(text));
}

// Returns as soon as the message is sent. It suits acknowledgements, after which nothing more is
// expected from the peer.
Status send_within(MessageChannel& ch, ByteView message, std::chrono::milliseconds limit) {
  auto [c, cancel] = Context::with_timeout(Context::background(), limit, real_steady_clock());
  CancelOnExit end(cancel);
  return ch.send(c, message);
}

// Sends, then waits within the same limit for one message that is not inspected.
void send_and_wait(MessageChannel& ch, ByteView message, std::chrono::milliseconds limit) {
  // One limit covers both steps: if sending takes 400 of 500 ms, 100 ms are left for the answer.
  auto [c, cancel] = Context::with_timeout(Context::background(), limit, real_steady_clock());
  CancelOnExit end(cancel);
  if (ch.send(c, message)) ignore_result(ch.incoming().pop(c), "the answer only ends the wait");
}

// Approval needs no reply. The three refusals each map to their own error and are acknowledged;
// any other text is a protocol error and gets no answer.
Status peer_verdict(const Context& ctx, MessageChannel& ch) {
  CADREM_ASSIGN(SecretBytes m, receive(ctx, ch));
  const std::string_view text = m.chars();
  if (text == kApproved) return ok();
  std::string_view code;
  if (text == kDenied) {
    code = sshterminal::kErrConsent;
  } else if (text == kTimeout) {
    code = kErrApprovalTimeout;
  } else if (text == kCanceled) {
    code = kErrPeerCanceled;
  } else {
    return fail(kErrProtocol);
  }
  // The refusing peer waits in send_and_wait for this acknowledgement, and without it would sit
  // out its whole limit.
  ignore_result(send_within(ch, as_bytes(kDeniedAck), kCloseAnswer),
                "a courtesy; the verdict stands");
  return fail(code);
}

// Asks the local user and listens for the peer at the same time, so that a refusal on either side
// withdraws the other's prompt. Success needs both approvals, and the local one is sent to the
// peer as soon as it is given.
Status exchange_consent(const Context& approach, MessageChannel& ch, const Consent& consent,
                        const Config& config) {
  auto [ex, cancel_ex] = Context::with_cancel(approach);
  // The queues are declared before the tasks that refer to them, and each task pushes exactly
  // once, so a single slot is enough.
  Queue<Status> local(1), peer(1);
  TaskGroup local_task;
  local_task.spawn([&, copy = consent] {
    ignore_result(local.try_push(config.approve(ex, copy)), "the only push to a queue of one");
  });
  TaskGroup peer_task;
  peer_task.spawn([&] {
    ignore_result(peer.try_push(peer_verdict(ex, ch)), "the only push to a queue of one");
  });
  std::optional<Error> result;
  bool local_ok = false, peer_ok = false, local_refused = false;
  while (!result && !(local_ok && peer_ok)) {
    // Waits only on the sides that have not answered. No context is needed here: both tasks run
    // under ex, which ends with approach, so each will push something as long as approve returns
    // when its context ends.
    if (!peer_ok && !local_ok) {
      ignore_result(wait_any({&peer, &local}), "no time-out: one of them always ends");
    } else if (!peer_ok) {
      ignore_result(wait_any({&peer}),
                    "whichever ended the wait, what follows looks at the state again");
    } else {
      ignore_result(wait_any({&local}),
                    "whichever ended the wait, what follows looks at the state again");
    }
    // The peer is looked at first, so if both answers are waiting, a refusal by the peer decides
    // and the local answer is not sent.
    if (!peer_ok) {
      if (auto v = peer.try_pop()) {
        if (!*v) {
          result = v->error();
          break;
        }
        peer_ok = true;
      }
    }
    if (!local_ok) {
      if (auto v = local.try_pop()) {
        if (!*v) {
          result = v->error();
          // Only this code counts as the user's own refusal, which is what sends kDenied below.
          local_refused = v->error().is(sshterminal::kErrConsent);
          break;
        }
        if (auto sent = send_text(ex, ch, kApproved); !sent) {
          result = sent.error();
          break;
        }
        local_ok = true;
      }
    }
  }
  // Cancelling comes before joining: it withdraws a prompt still open and ends the wait for the
  // peer's verdict, either of which could otherwise hold up the joins.
  cancel_ex();
  local_task.join();
  // This task must be gone before send_and_wait reads the channel, or it could take the
  // acknowledgement that is waited for there.
  peer_task.join();
  // The peer is told why this side stops. After a refusal by the peer nothing is sent while
  // approach is still running, since peer_verdict has already acknowledged it.
  if (local_refused || approach.done()) {
    std::string_view verdict = local_refused                ? kDenied
                               : deadline_reached(approach) ? kTimeout
                                                            : kCanceled;
    send_and_wait(ch, as_bytes(verdict), kVerdictAnswer);
  }
  if (result) return fail(*result);
  return ok();
}

int64_t wall_ms(const Clock& wall) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall.now().time_since_epoch())
      .count();
}

// The provider works out the lease, sends it and goes on only after the exact acknowledgement. The
// viewer checks it against the minutes it was shown, and acknowledges only a lease that passes, so
// a refused one gets no reply.
Result<Lease> agree_lease(const Context& approach, MessageChannel& ch, bool provider,
                          int64_t minutes, int64_t available, const Timings& t) {
  if (!provider) {
    CADREM_ASSIGN(SecretBytes m, receive(approach, ch));
    CADREM_ASSIGN(Lease lease, parse_lease(m.view(), minutes));
    CADREM_TRY(send_text(approach, ch, kLeaseAck));
    return lease;
  }
  // Takes the smaller limit, with -1 meaning none. 60 minutes with 45 seconds available gives 45;
  // -1 with 80 hours available gives 288000, which the cap below cuts to 259200; -1 with -1 stays
  // endless.
  int64_t seconds = minutes == -1 ? -1 : minutes * 60;
  if (available != -1) seconds = seconds == -1 ? available : std::min(seconds, available);
  // A caller deadline past 72 hours would give a lease the viewer refuses and the server cannot
  // hold: no lease is longer than that.
  if (seconds != -1) seconds = std::min(seconds, kMaxLeaseSeconds);
  // A caller with less than a second left arrives here with 0 and fails before any lease is sent.
  if (seconds != -1 && seconds <= 0) return fail(kErrExpired);
  // An endless lease carries 0 as its expiry; any other carries wall-clock milliseconds since the
  // epoch.
  Lease lease{kLeaseVersion, seconds, seconds == -1 ? 0 : wall_ms(*t.wall) + seconds * 1000};
  CADREM_TRY(send_text(approach, ch, encode_lease(lease)));
  CADREM_ASSIGN(SecretBytes ack, receive(approach, ch));
  if (ack.chars() != kLeaseAck) return fail(kErrProtocol);
  return lease;
}

Status write_socket(int fd, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed reader
    // into an error return instead of a SIGPIPE, which by default would end the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(sshterminal::system_error("send"));
    done += static_cast<size_t>(n);
  }
  return ok();
}

// Relays between the channel and a local socket until one side ends, then closes politely.
// `closed_by_peer`, when given, says whether the peer closed first, in order.
Status relay(const Context& run, MessageChannel& ch, int fd, const Timings& t,
             std::atomic<bool>* closed_by_peer = nullptr) {
  // A child context, so that rcancel stops the three tasks below without ending the caller's run.
  auto [rctx, rcancel] = Context::with_cancel(run);
  // The blocking read and send on fd do not watch a context, so this shutdown is what wakes them.
  // The descriptor itself stays open, and closing it is left to the caller.
  AfterFunc close_local = rctx.after_func([fd] { ::shutdown(fd, SHUT_RDWR); });
  const SteadyClock& clock = *t.clock;
  // Starts at the present, giving the peer the full silence limit before its first message. The
  // receiving task writes it and the keep-alive task reads it, so it is kept as an atomic tick
  // count.
  std::atomic<SteadyTime::rep> last_heard{clock.now().time_since_epoch().count()};
  std::atomic<bool> peer_closed{false}, peer_expired{false};
  // One slot for each task. Each pushes once before it returns, so no push finds the queue full,
  // and the earliest outcome comes out first.
  Queue<Status> results(3);
  auto heard = [&] { last_heard.store(clock.now().time_since_epoch().count()); };

  TaskGroup to_peer;

  to_peer.spawn([&] {
    // The kind byte stays in front and reads land behind it, so a record goes out from the same
    // buffer: 3 bytes read are sent as the first 4.
    SecretBytes buf(1 + kMaxRelayData);
    buf[0] = kRelayData;
    for (;;) {
      ssize_t n = ::read(fd, buf.data() + 1, kMaxRelayData);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ignore_result(results.try_push(n == 0 ? fail(kErrEndOfInput)
                                              : fail(sshterminal::system_error("read"))),
                      "the first task to end sets the result; a later one adds nothing");
        return;
      }
      if (auto s = ch.send(rctx, buf.view().first(static_cast<size_t>(n) + 1)); !s) {
        ignore_result(results.try_push(std::move(s)),
                      "the first task to end sets the result; a later one adds nothing");
        return;
      }
    }
  });
  TaskGroup from_peer;
  from_peer.spawn([&] {
    for (;;) {
      auto m = receive(rctx, ch);
      if (!m) {
        ignore_result(results.try_push(fail(m.error())),
                      "the first task to end sets the result; a later one adds nothing");
        return;
      }
      auto record = parse_relay(m->view());
      if (!record) {
        ignore_result(results.try_push(fail(record.error())),
                      "the first task to end sets the result; a later one adds nothing");
        return;
      }
      switch (record->kind) {
        case RelayKind::kClose:
        case RelayKind::kExpired: {
          // Set before the result is posted, so the closing step below knows that the peer began
          // the close and sends none of its own.
          peer_closed.store(true);
          if (record->kind == RelayKind::kExpired) peer_expired.store(true);
          const uint8_t ack = kRelayCloseAck;
          ignore_result(send_within(ch, ByteView(&ack, 1), kCloseAnswer),
                        "the peer is leaving anyway");
          ignore_result(results.try_push(record->kind == RelayKind::kClose ? fail(kErrEndOfInput)
                                                                           : fail(kErrExpired)),
                        "the first task to end sets the result; a later one adds nothing");
          return;
        }
        case RelayKind::kKeepAlive:
          heard();
          break;
        case RelayKind::kData:
          // Data counts as a sign of life just as a keep-alive does, so a busy peer is not taken
          // for a silent one.
          heard();
          if (auto w = write_socket(fd, record->data); !w) {
            ignore_result(results.try_push(std::move(w)),
                          "the first task to end sets the result; a later one adds nothing");
            return;
          }
          break;
      }
    }
  });
  TaskGroup keep_alive;
  keep_alive.spawn([&] {
    for (;;) {
      if (auto s = clock.sleep_for(rctx, t.keep_alive); !s) {
        ignore_result(results.try_push(std::move(s)),
                      "the first task to end sets the result; a later one adds nothing");
        return;
      }
      // The limit has to be exceeded, not just met. With the default times and a clock moved in
      // exact steps of 5 s, the beats at 5, 10 and 15 s pass and the one at 20 s ends the relay.
      auto silent = clock.now() - SteadyTime(SteadyTime::duration(last_heard.load()));
      if (silent > t.silence) {
        ignore_result(results.try_push(fail(kErrPeerTimeout)),
                      "the first task to end sets the result; a later one adds nothing");
        return;
      }
      // The ping has its own shorter limit, so a channel that no longer takes messages ends the
      // relay instead of holding this loop until the run ends.
      auto [kctx, kcancel] = Context::with_timeout(rctx, t.keep_alive_send, clock);
      const uint8_t ping = kRelayKeepAlive;
      Status s = ch.send(kctx, ByteView(&ping, 1));
      kcancel();
      if (!s) {
        ignore_result(results.try_push(std::move(s)),
                      "the first task to end sets the result; a later one adds nothing");
        return;
      }
    }
  });

  // Waiting without a limit is fine here, because when run ends it also ends the keep-alive's
  // sleep, which posts a result.
  Status first = *results.pop(Context::background());
  // Cancel first, then join: the tasks use locals of this function by reference, and the receiving
  // one must have stopped before send_and_wait reads the same queue.
  rcancel();
  to_peer.join();
  from_peer.join();
  keep_alive.join();
  // Kept armed until the joins are over, since it may be what frees a task blocked on the socket.
  close_local.stop();
  if (!peer_closed.load()) {
    // Asks run and not rctx, which has just been cancelled and could no longer show that the
    // lease's deadline was the cause.
    const uint8_t close = deadline_reached(run) ? kRelayExpired : kRelayClose;
    send_and_wait(ch, ByteView(&close, 1), kCloseAnswer);
  }
  // The peer's word that the lease ran out outranks the local end it races with (the end of
  // the lease also ends the SSH connection, whose close can be read here first).
  if (peer_expired.load()) return fail(kErrExpired);
  if (closed_by_peer) closed_by_peer->store(peer_closed.load());
  return first;
}

// Starts an SSH server, connects to it as a local client and relays that connection over the
// channel. The consent is taken by reference because the server's address is only known once it
// has started.
Status run_provider(const Context& run, const Canceler& cancel_run, MessageChannel& ch,
                    const Config& config, const std::shared_ptr<sshterminal::KeyPair>& key,
                    const Hello& peer, bool unbounded, Consent& consent) {
  sshterminal::ServerConfig sc;
  sc.unlimited_bytes = true;
  sc.unbounded = unbounded;
  sc.port = config.port;
  sc.host_key = key;
  // The key from the viewer's hello is the one given to the server as authorized, so the hello
  // ties the later SSH login to the key whose fingerprint the provider's user approved.
  sc.authorized_key = sshterminal::PublicKey{peer.key};
  sc.backend = config.backend;
  sc.output_observer = config.output_observer;
  sc.input_observer = config.input_observer;
  // The SSH server bounds libssh's exchanges over a local socket, which take real time.
  sc.timings.clock = &real_steady_clock();
  CADREM_ASSIGN(auto server, sshterminal::Server::start(run, std::move(sc)));
  consent.local_address = server->addr();
  if (config.updated) config.updated(consent);
  TaskGroup watcher;
  // Ends the run if the server finishes by itself. It also waits on run, so the cancel_run below
  // releases it; without that, joining it could wait forever.
  watcher.spawn([&] {
    if (wait_any({&server->done(), &run}) && server->done().ready()) cancel_run();
  });
  // The steps sit in a lambda so that an early failure leaves only the lambda, and the cancel,
  // join and close below still happen. The connection is closed on leaving it, before the server
  // is.
  Status result = [&]() -> Status {
    CADREM_ASSIGN(sshterminal::UniqueFd conn,
                  platform::dial_tcp(run, server->addr(), kDialTimeout));
    platform::set_no_delay(conn.get());  // keystrokes and their echoes go out at once
    config.ready();
    return relay(run, ch, conn.get(), config.timings);
  }();
  cancel_run();
  watcher.join();
  // A failed close is reported alone after a good result and joined to the error otherwise, so
  // neither hides the other.
  if (auto closed = server->close(); !closed) {
    if (result) return closed;
    return fail(Error::join({result.error(), closed.error()}));
  }
  return result;
}

// The SSH client runs on this thread over one end of a socket pair, while a task relays the other
// end to the channel. Whichever finishes first cancels the run, which stops the other.
Status run_viewer(const Context& run, const Canceler& cancel_run, MessageChannel& ch,
                  const Config& config, const std::shared_ptr<sshterminal::KeyPair>& key,
                  const Hello& peer) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
    return fail(sshterminal::system_error("socketpair"));
  }
  sshterminal::UniqueFd client_end(sv[0]), relay_end(sv[1]);
  Queue<Status> relayed(1);
  std::atomic<bool> provider_closed{false};
  TaskGroup relay_task;
  relay_task.spawn([&] {
    ignore_result(
        relayed.try_push(relay(run, ch, relay_end.get(), config.timings, &provider_closed)),
        "the only push to a queue of one");
    cancel_run();
  });
  config.ready();
  sshterminal::ClientConfig cc;
  cc.dial = [&client_end](const Context&) -> Result<sshterminal::UniqueFd> {
    return std::move(client_end);
  };
  cc.address = "cadrem-terminal";
  cc.identity = key;
  cc.host_key = sshterminal::PublicKey{peer.key};
  cc.input = config.input;
  cc.output = config.output;
  cc.error_output = config.output;
  cc.clock = &real_steady_clock();  // as the server's: libssh's handshake takes real time
  Status result = sshterminal::connect(run, cc);
  // The cancel stops the relay if the client ended first, and the reset closes the client's end in
  // case dial was never called. Only then is the join sure to return.
  cancel_run();
  client_end.reset();
  relay_task.join();
  // The task has been joined and pushes before it ends, so there is a value to take.
  Status relay_result = *relayed.try_pop();
  // What the relay found out is more telling than the client's cancellation it caused; a plain
  // close by the provider stays the client's result.
  if (!relay_result &&
      (relay_result.error().is(kErrExpired) || relay_result.error().is(kErrProtocol) ||
       relay_result.error().is(kErrPeerTimeout))) {
    return relay_result;
  }
  // The provider closed in order before its SSH server went (its stop): with no exit status
  // read, that is the end of input, as the viewer's close is for the provider.
  if (!result && provider_closed.load() &&
      (result.error().is(sshterminal::kErrExitStatusMissing) ||
       result.error().is(kContextCanceled))) {
    return fail(kErrEndOfInput);
  }
  return result;
}

}  // namespace

Status run(const Context& ctx, MessageChannel& channel, const Config& config) {
  // An incomplete configuration is refused before anything is sent, so the peer sees no hello from
  // it.
  if (!config.approve || !config.ready || !config.timings.clock || !config.timings.wall ||
      (config.provider && !config.backend) ||
      (!config.provider && (config.input == nullptr || config.output == nullptr))) {
    return fail(kErrProtocol);
  }
  const Timings& t = config.timings;
  // A child of ctx, so the caller's cancellation or an earlier deadline ends the approach as well.
  auto [approach, end_approach] = Context::with_timeout(ctx, t.approach, *t.clock);
  CancelOnExit end_approach_on_exit(end_approach);
  // Made anew for each run: the public half goes into the hello, and the same pair later serves as
  // the provider's host key or the viewer's identity.
  CADREM_ASSIGN(auto key, sshterminal::generate_key());
  const int64_t minutes = config.minutes == 0 ? 60 : config.minutes;
  if (!valid_minutes(minutes)) return fail(kErrProtocol);
  sshterminal::Details details;
  if (config.provider) details = sshterminal::backend_details(*config.backend);

  Hello own;
  own.provider = config.provider;
  own.key = key->public_key().blob;
  own.minutes = minutes;
  if (config.provider) {
    own.shell = details.shell;
    own.note = config.note;
  }
  // Both sides send before they read, so neither waits for the other to begin.
  CADREM_TRY(send_text(approach, channel, encode_hello(own)));
  CADREM_ASSIGN(SecretBytes peer_bytes, receive(approach, channel));
  CADREM_ASSIGN(Hello peer, parse_hello(peer_bytes.view(), config.provider));

  Consent consent;
  consent.provider = config.provider;
  // Each user is shown the other side's key, so the two prompts of one session carry different
  // fingerprints.
  consent.fingerprint = fingerprint(peer.key);
  if (config.provider) {
    consent.minutes = minutes;
    consent.shell = details.shell;
    consent.account = details.account;
    consent.directory = details.directory;
    consent.note = config.note;
    consent.description = config.backend->description();
  } else {
    consent.minutes = peer.minutes;
    consent.shell = peer.shell;
    consent.note = peer.note;
  }
  if (auto agreed = exchange_consent(approach, channel, consent, config); !agreed) {
    if (deadline_reached(approach)) return fail(kErrApprovalTimeout);
    return agreed;
  }

  // The most this side can offer, in seconds. With 60 minutes and 59.4 s left on the caller's
  // context it is 59: the cast rounds down, so the lease does not outlast that context.
  int64_t available = consent.minutes == -1 ? -1 : consent.minutes * 60;
  if (auto left = ctx.time_left()) {
    const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(*left).count();
    if (available == -1 || s < available) available = s;
  }
  CADREM_ASSIGN(Lease lease,
                agree_lease(approach, channel, config.provider, consent.minutes, available, t));

  const SteadyClock& clock = *t.clock;
  std::optional<SteadyTime> deadline;
  if (lease.seconds != -1) {
    // The viewer counts the lease from its arrival on its own steady clock, so the two wall clocks
    // need not agree.
    deadline = clock.now() + std::chrono::seconds(lease.seconds);
    if (config.provider) {
      // The provider also keeps to the expiry it sent. If a lease of 600 s took 2 s to be
      // acknowledged, 598 s remain, and the earlier deadline wins.
      auto until_expiry = std::chrono::milliseconds(lease.expires - wall_ms(*t.wall));
      deadline = std::min(*deadline, clock.now() + until_expiry);
    }
  }
  // Derived from ctx and not from approach, whose short limit covers only the steps up to here.
  auto [run_ctx, cancel_run] =
      deadline ? Context::with_deadline(ctx, *deadline, clock) : Context::with_cancel(ctx);
  CancelOnExit end_run(cancel_run);
  consent.remaining_seconds =
      deadline ? std::chrono::duration_cast<std::chrono::seconds>(*deadline - clock.now()).count()
               : -1;
  if (lease.expires != 0) consent.expires_at = WallTime(std::chrono::milliseconds(lease.expires));
  if (config.updated) config.updated(consent);

  Status result = config.provider ? run_provider(run_ctx, cancel_run, channel, config, key, peer,
                                                 lease.seconds == -1, consent)
                                  : run_viewer(run_ctx, cancel_run, channel, config, key, peer);
  // The end of the lease can surface as various errors from the relay or the SSH client, so a
  // passed deadline overrides whatever result came back.
  if (deadline_reached(run_ctx)) return fail(kErrExpired);
  return result;
}

}  // namespace cadrem::terminalsession
