/*
 * Lets one approved browser session drive this desktop's keyboard and mouse. run_with_ui checks
 * the page's origin, reserves a custody slot, starts a local server and gives out a link that
 * carries its port and a random token. The first connection to claim the run is served by
 * Run::session, which asks for approval, shows the stop indicator and then applies decoded input
 * events through an owner until the lease, the socket or an error ends it. Its result returns
 * through a queue with room for one, and the slot's final state can still turn a success into an
 * error.
 */
#include "desktop/desktopcontrol/bridge_local.h"

#include <array>
#include <atomic>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/json.h"
#include "core/queue.h"
#include "core/random.h"
#include "core/secret_bytes.h"
#include "core/task_group.h"
#include "desktop/desktopcontrol/bridge_socket.h"
#include "peer/rendezvous/url.h"
#include "platform/display/display.h"
#include "screen/desktopinput/driver.h"
#include "screen/remoteinput/errors.h"
#include "screen/remoteinput/owner.h"
#include "screen/remotesession/input_message.h"

namespace cadrem::desktopcontrol {

namespace {

constexpr std::string_view kLinkIntro = "Open this local-client link in your browser:\n";
constexpr std::string_view kLinkOutro =
    "\nRemote input requires typing ALLOW below. Ctrl+C always ends the client.\n";
constexpr std::string_view kApprovalPrompt =
    "Allow keyboard and mouse for this attended browser session? Type ALLOW, then Enter:";

Result<ScreenSize> x_screen_size() {
  CADREM_ASSIGN(auto d, platform::Display::open());
  CADREM_ASSIGN(auto monitors, d->monitors());
  for (const auto& m : monitors) {
    if (m.primary) return ScreenSize{m.rect.width, m.rect.height};
  }
  return ScreenSize{d->root_width(), d->root_height()};
}

// One line of at most kMaxApprovalLine bytes; the console's fallback when no box is given.
bool typed_allow(const Context& ctx, ByteInput* input) {
  if (!input) return false;
  std::string line;
  std::array<uint8_t, 256> buf{};
  while (line.size() <= kMaxApprovalLine) {
    auto n = input->read(ctx, buf);
    // Input that ends without a newline does not count, even if it reads ALLOW: approval needs
    // Enter.
    if (!n || *n == 0) break;
    std::string_view got(reinterpret_cast<const char*>(buf.data()), *n);
    size_t lf = got.find('\n');
    line.append(got.substr(0, lf));
    if (lf != std::string_view::npos) {
      if (line.size() > kMaxApprovalLine) return false;
      std::string_view t = line;
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) {
        t.remove_suffix(1);
      }
      return t == "ALLOW";
    }
  }
  return false;
}

std::string ready_message(const ScreenSize& s) {
  json::Writer w;
  w.begin_object()
      .member("height", s.height)
      .member("type", "ready")
      .member("width", s.width)
      .end_object();
  return w.str();
}

// State shared by run_with_ui and the server's callbacks. It refers to the caller's env and
// approve, so it must not outlive the call that made it.
struct Run {
  const LocalBridgeEnv& env;
  std::string origin;
  Context ctx;
  Canceler cancel;
  std::shared_ptr<remoteinput::CustodySlot> slot;
  std::shared_ptr<remoteinput::Driver> driver;
  ByteInput* input;
  ByteOutput* output;
  const std::function<bool(std::string_view)>& approve;
  std::atomic<bool> claimed{false};
  Queue<Status> results{1};

  Status session(BridgeSocket& socket);
  Status read_loop(BridgeSocket& socket, remoteinput::Owner& owner, const Context& lease);
};

Status Run::session(BridgeSocket& socket) {
  // BridgeSocket::read takes no context, so closing the socket is how the end of the run reaches a
  // blocked read.
  AfterFunc closer = ctx.after_func([&socket] { socket.close(); });
  struct StopCloser {
    AfterFunc& f;
    ~StopCloser() { f.stop(); }
  } stop_closer{closer};

  bool yes;
  if (approve) {
    yes = approve(origin);
  } else {
    CADREM_TRY(output->write(std::string(kApprovalPrompt)));
    yes = typed_allow(ctx, input);
  }
  if (!yes) return fail(kErrConsentDenied);

  // Started after the approval, so the time the user takes to answer counts against the run limit
  // but not against the lease. As a child of ctx, the lease also ends with the run.
  auto [lease, end_lease] = Context::with_timeout(ctx, env.lease_limit, *env.clock);
  CancelOnExit lease_ends(end_lease);
  CADREM_ASSIGN(auto owner, slot->new_for_session(lease, driver, *env.clock));

  Status result = [&]() -> Status {
    // Without an indicator to stop it, the session accepts no input: this comes before the ready
    // message and the first event.
    if (!env.show_indicator) return fail(kErrStopUnavailable, "no indicator on this desktop");
    if (auto s = env.show_indicator(lease, [end_lease] { end_lease(); }); !s) {
      if (s.error().is(kErrStopUnavailable)) return s;
      return fail(Error::join({Error(kErrStopUnavailable), s.error()}));
    }
    TaskGroup watcher;
    // When the lease ends, the owner is finalized at once, without waiting for the read loop to
    // notice; the socket is then closed to wake that loop.
    watcher.spawn([lease, owner, &socket] {
      lease.wait();
      // Its error is the session's, joined below by the finalize on the way out.
      ignore_result(owner->finalize(),
                    "its error is the session's, joined by the finalize on the way out");
      socket.close();
    });
    // Locals are destroyed in reverse order, so this ends the lease first; otherwise a session
    // that failed early would sit in the join until the lease ran out.
    struct EndLease {
      Canceler c;
      ~EndLease() { c(); }
    } end_first{end_lease};  // before the watcher is joined

    auto size = env.screen_size ? env.screen_size() : x_screen_size();
    if (!size) return fail(size.error());
    CADREM_TRY(socket.write_text(ready_message(*size)));
    return read_loop(socket, *owner, lease);
  }();
  // Reached on every way out of the lambda above, also when the indicator failed and no watcher
  // ran. An error here fails a good session and is joined to an earlier error.
  if (auto f = owner->finalize(); !f) {
    if (result) return f;
    return fail(Error::join({result.error(), f.error()}));
  }
  return result;
}

Status Run::read_loop(BridgeSocket& socket, remoteinput::Owner& owner, const Context& lease) {
  while (true) {
    auto m = socket.read();
    if (!m) {
      // Once the lease is over the watcher closes the socket, so a read error then is the normal
      // end.
      if (lease.done() || m.error().is(kErrSocketClosed)) return ok();
      return fail(m.error());
    }
    if (!m->text) return fail(kErrMessageInvalid);
    if (m->data == kHeartbeat) continue;
    auto e = remotesession::decode(
        ByteView(reinterpret_cast<const uint8_t*>(m->data.data()), m->data.size()));
    if (!e) {
      if (e.error().is(remotesession::kErrEventTrailing)) return fail(kErrMessageTrailing);
      return fail(e.error());
    }
    CADREM_TRY(owner.apply(*e));
  }
}

}  // namespace

Result<std::string> local_allowed_origin(std::string_view connect_url,
                                         std::string_view web_origin) {
  std::string url =
      connect_url.empty() ? std::string(web_origin) + "/connect" : std::string(connect_url);
  CADREM_ASSIGN(auto u, rendezvous::parse_url(url));
  if (u.userinfo || u.query || u.fragment || u.ipv6) return fail(kErrRemoteOrigin);
  auto web = rendezvous::parse_url(web_origin);
  // An https page must be on the web origin's host and name no port; plain http is for this
  // computer only, with or without a port. The path plays no part and is dropped from the result.
  // If the web origin does not parse, https is refused and local http still passes.
  bool allowed = (u.scheme == "https" && web && u.host == web->host && !u.port) ||
                 (u.scheme == "http" && (u.host == "localhost" || u.host == "127.0.0.1"));
  if (!allowed) return fail(kErrRemoteOrigin);
  std::string origin = u.scheme + "://" + u.host;
  if (u.port) origin += ":" + std::to_string(*u.port);
  return origin;
}

Status run_with_ui(const Context& ctx, const std::vector<std::string>& args, ByteInput* input,
                   ByteOutput* output, std::string_view connect_url,
                   std::shared_ptr<remoteinput::Driver> driver,
                   const std::function<Status(std::string_view link)>& opener,
                   const std::function<bool(std::string_view origin)>& approve,
                   const LocalBridgeEnv& env) {
  if (!args.empty()) return fail(kErrRemoteArguments);
  CADREM_ASSIGN(std::string origin, local_allowed_origin(connect_url, env.web_origin));
  if (!output) return fail(kErrRemoteArguments, "no output");

  auto [run_ctx, run_cancel] = Context::with_timeout(ctx, env.run_limit, *env.clock);
  CADREM_ASSIGN(auto slot, env.custody->reserve(run_ctx));
  Run run{env, origin, run_ctx, run_cancel, slot, std::move(driver), input, output, approve};

  Status result = [&]() -> Status {
    if (!run.driver) {
      CADREM_ASSIGN(run.driver, desktopinput::X11Driver::create("primary", *env.clock));
    }
    CADREM_ASSIGN(auto server, BridgeServer::listen());

    std::array<uint8_t, 32> raw{};
    CADREM_TRY(random_fill(raw));
    std::string token = base64url_encode(ByteView(raw.data(), raw.size()));
    secure_wipe(raw);
    // The token sits after the #, a part that a browser does not send to the web server.
    std::string link = origin + "/remote#local." + std::to_string(server->port()) + "." + token;
    struct Wipe {
      std::string& a;
      std::string& b;
      ~Wipe() {
        secure_wipe(a);
        secure_wipe(b);
      }
    } wipe{token, link};

    CADREM_TRY(output->write(std::string(kLinkIntro) + link + std::string(kLinkOutro)));
    if (opener) CADREM_TRY(opener(link));

    server->start(
        BridgeEndpoint{origin, std::string(kLocalSubprotocol), token, kMaxLocalMessage},
        [&run] {
          bool expected = false;
          return run.claimed.compare_exchange_strong(expected, true);
        },
        [&run](Result<BridgeSocket*> socket) {
          Status s = socket ? run.session(**socket) : Status(fail(socket.error()));
          ignore_result(run.results.try_push(std::move(s)),
                        "room for one: only the claim gets here");
          run.cancel();
        },
        [&run](Error e) {
          ignore_result(run.results.try_push(fail(std::move(e))), "the run keeps its first result");
        });

    // The session queues its result before it cancels run_ctx, so pop may report the cancel while
    // a result is waiting. try_pop then fetches it; only with an empty queue does the context's
    // own state decide.
    auto r = run.results.pop(run_ctx);
    Status out;
    if (r) {
      out = std::move(*r);
    } else if (auto late = run.results.try_pop()) {
      out = std::move(*late);
    } else {
      out = run_ctx.check();
    }
    // Cancelled first, so that a session still reading has its socket closed; the server is
    // stopped before `run`, which its callbacks refer to, goes away.
    run_cancel();
    server->stop();
    return out;
  }();

  // The final accounting, whatever ended the run.
  run_cancel();
  slot->cancel();
  auto snap = slot->snapshot();
  std::optional<Error> custody;
  if (snap.status == remoteinput::kStatusPending) custody = Error(remoteinput::kErrCustodyPending);
  if (snap.status == remoteinput::kStatusUnresolved) {
    custody = Error(remoteinput::kErrReleaseFailed);
  }
  // A pending or failed release outweighs a good result and is joined to a bad one.
  if (!custody) return result;
  if (result) return fail(*custody);
  return fail(Error::join({result.error(), *custody}));
}

}  // namespace cadrem::desktopcontrol
