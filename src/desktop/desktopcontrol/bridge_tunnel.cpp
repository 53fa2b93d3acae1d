/*
 * Lets a web page run this computer's tunnel console through a one-time link. run_tunnel_desktop()
 * checks the arguments, serves a loopback socket, opens the link and waits, while
 * TunnelRun::session() talks to the page on one task and the console command runs on another. The
 * page's value reaches the command as a line through a pipe; the command's output goes through
 * TunnelDesktopOutput, which turns it into records for the page. They share one canceler:
 * cancelling the run closes the socket and the pipe.
 */
#include "desktop/desktopcontrol/bridge_tunnel.h"

#include <array>
#include <atomic>
#include <optional>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/json.h"
#include "core/random.h"
#include "core/secret_bytes.h"
#include "core/thread_annotations.h"
#include "desktop/desktopcontrol/bridge_socket.h"
#include "desktop/desktopcontrol/copy.h"
#include "desktop/desktopcontrol/errors.h"
#include "terminal/tunnel/errors.h"
#include "terminal/tunnel/options.h"
#include "terminal/tunnel/session.h"
#include "terminal/tunnel/texts.h"

namespace cadrem::desktopcontrol {

namespace {

// The text after `header` up to the next line feed (or the end); nothing without the header.
std::optional<std::string_view> after_header(std::string_view text, std::string_view header) {
  // With the header "Code: ", the text "Code: abc\nmore" gives "abc". The result is a view into
  // `text`.
  size_t at = text.find(header);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + header.size());
  return rest.substr(0, rest.find('\n'));
}

struct PageRecord {
  std::string type;
  std::string value;
};

Result<PageRecord> decode_record(std::string_view data) {
  PageRecord r;
  json::Reader reader(data);
  auto s = json::read_object(reader,
                             {{"type", [&](json::Reader& x) { return json::read(x, r.type); }},
                              {"value", [&](json::Reader& x) { return json::read(x, r.value); }}});
  if (!s) return fail_wrap(kErrTunnelRecord, s.error());
  if (auto f = reader.finish(); !f) return fail_wrap(kErrTunnelRecord, f.error());
  return r;
}

struct TunnelRun {
  const TunnelBridgeEnv& env;
  std::string action;
  std::vector<std::string> args;
  tunnel::Feature feature;
  Context ctx;
  Canceler cancel;
  std::atomic<bool> claimed{false};

  void session(BridgeSocket& socket);
};

void TunnelRun::session(BridgeSocket& socket) {
  CancelOnExit leaving(cancel);
  Pipe pipe;
  auto reader = pipe.reader();
  auto writer = pipe.writer();
  AfterFunc closer = ctx.after_func([&socket, reader, writer] {
    socket.close();
    reader->close();
    writer->close();
  });
  // The callback above holds the socket by reference, so it is withdrawn before the session
  // returns.
  struct Closing {
    AfterFunc& f;
    std::shared_ptr<Pipe::ReadEnd> r;
    std::shared_ptr<Pipe::WriteEnd> w;
    ~Closing() {
      f.stop();
      r->close();
      w->close();
    }
  } closing{closer, reader, writer};

  Mutex send_mu;
  RecordSender send = [&socket, &send_mu](std::string_view type, std::string_view value) {
    MutexLock lock(send_mu);
    return socket.write_text(tunnel_record(type, value));
  };
  if (!send("ready", action)) return;
  // Without an indicator that offers a local stop, the command is never started.
  if (!env.show_indicator || !env.show_indicator(ctx, [c = cancel] { c(); })) return;

  TaskGroup command;
  {
    // Declared inside the scope that joins the command, so no send outlives the socket.
    struct Join {
      TaskGroup& g;
      Canceler c;
      ~Join() {
        // The cancel comes first because it closes the pipe, on which the command may be waiting;
        // the join could otherwise hang.
        c();
        g.join();
      }
    } join{command, cancel};
    command.spawn([this, reader, writer, send] {
      TunnelDesktopOutput out(writer, send, cancel, env.ask);
      Status s =
          tunnel::run_with_events(ctx, args, reader.get(), &out, feature, nullptr, env.run_options);
      // The page may already be gone; the run ends either way.
      if (!s)
        ignore_result(send("failed", ""), "the page may already be gone; the run ends either way");
      // Follows the "failed" record, since cancelling closes the socket. It also ends the read
      // loop below when the command finishes first.
      cancel();
    });

    // Each side needs what the other one printed: join takes the invitation, provide the answer.
    const std::string_view wanted = action == "join" ? "invitation" : "answer";
    bool had_value = false;
    while (true) {
      // read() fails after 3 seconds without a message, so the page has to keep sending heartbeats
      // to hold the run open.
      auto m = socket.read();
      if (!m || !m->text) return;
      auto rec = decode_record(m->data);
      if (!rec) return;
      if (rec->type == "heartbeat") continue;
      // One value per run. It becomes one line of console input, so line breaks are refused:
      // "abc\ny" would be two lines, the second like the "y" that answers the grant question.
      if (had_value || rec->type != wanted || rec->value.empty() ||
          rec->value.size() > kMaxTunnelValue ||
          rec->value.find_first_of("\r\n") != std::string::npos) {
        return;
      }
      had_value = true;
      if (!writer->write(rec->value + "\n")) return;
      secure_wipe(rec->value);
    }
  }
}

}  // namespace

std::string tunnel_record(std::string_view type, std::string_view value) {
  json::Writer w;
  w.begin_object().member("type", type).member("value", value).end_object();
  return w.str();
}

// Each write is scanned by itself, so a marker or header split over two writes is not found.
Status TunnelDesktopOutput::write(std::string_view text) {
  if (text.size() > kMaxOutputWrite) return fail(kErrOutputLimit);
  if (text.find(tunnel::kConsentMarker) != std::string_view::npos) {
    bool yes = ask_ && ask_(format_text(desktop_local_text(kTextTunnelApproval), text));
    // The command is still inside this write and cannot read the pipe yet, so writing the answer
    // here could block for good.
    answers_.spawn([pipe = pipe_, cancel = cancel_, yes] {
      if (!pipe->write(std::string(yes ? "y" : "n") + "\n")) cancel();
    });
  }
  if (auto v = after_header(text, tunnel::kInvitationHeader)) {
    CADREM_TRY(send_("invitation", *v));
  }
  if (auto v = after_header(text, tunnel::kAnswerHeader)) CADREM_TRY(send_("answer", *v));
  if (text.starts_with(tunnel::kListeningPrefix) || text.starts_with(tunnel::kGrantActivePrefix)) {
    CADREM_TRY(send_("active", ""));
  }
  return ok();
}

Status run_tunnel_desktop(const Context& ctx, std::string_view origin, std::string_view feature,
                          std::string_view action, std::string_view endpoint,
                          std::string_view request, const TunnelBridgeEnv& env) {
  const tunnel::Feature cap = feature == "ssh" ? tunnel::kFeatureSsh : tunnel::kFeatureTcp;
  std::vector<std::string> args;
  if (action == "provide") {
    args = {"provide", "--target", std::string(endpoint)};
    // The parsed result is dropped: this only refuses bad arguments before a port is opened. The
    // command gets `args` with the role word still in front.
    CADREM_TRY(tunnel::parse_provide_options({args.begin() + 1, args.end()}, cap));
  } else if (action == "join") {
    args = {"join", "--listen", std::string(endpoint)};
    CADREM_TRY(tunnel::parse_join_options({args.begin() + 1, args.end()}));
  } else {
    return fail(tunnel::kErrArgumentsInvalid, "action");
  }
  if (!env.open_browser) return fail(kBrowserOpenFailed, "no browser opener");

  CADREM_ASSIGN(auto server, BridgeServer::listen());
  std::array<uint8_t, 32> raw{};
  CADREM_TRY(random_fill(raw));
  // The base64url alphabet has no comma or dot, so the token stays one subprotocol entry and one
  // part of the link.
  std::string token = base64url_encode(ByteView(raw.data(), raw.size()));
  secure_wipe(raw);
  // A browser does not send the part after '#' to the web server. For "ssh" and port 50123 it
  // starts with "native.50123.", then the token.
  std::string link = std::string(origin) + "/" + std::string(feature) + "#native." +
                     std::to_string(server->port()) + "." + token + "." + std::string(request);
  struct Wipe {
    std::string& a;
    std::string& b;
    ~Wipe() {
      secure_wipe(a);
      secure_wipe(b);
    }
  } wipe{token, link};

  // The limit counts from here, so it includes the time until the page connects.
  auto [run_ctx, run_cancel] = Context::with_timeout(ctx, env.run_limit, *env.clock);
  CancelOnExit ends(run_cancel);
  TunnelRun run{env, std::string(action), std::move(args), cap, run_ctx, run_cancel};
  server->start(
      BridgeEndpoint{std::string(origin), std::string(kNativeSubprotocol), token,
                     kMaxNativeMessage},
      [&run] {
        // The first caller turns false into true; later ones find true and are refused.
        bool expected = false;
        return run.claimed.compare_exchange_strong(expected, true);
      },
      [&run](Result<BridgeSocket*> socket) {
        // A failed handshake has used up the claim, so the run is cancelled in that case too.
        if (socket) run.session(**socket);
        run.cancel();
      },
      [&run](Error) { run.cancel(); });

  CADREM_TRY(env.open_browser(link));
  run_ctx.wait();
  server->stop();
  return ok();
}

}  // namespace cadrem::desktopcontrol
