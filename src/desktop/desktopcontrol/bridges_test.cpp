// The local-client and tunnel bridges against a page played by a WebSocket client on loopback:
// the link the opener gets, the endpoint's admission rule, the session's messages and ends.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/pipe.h"
#include "core/queue.h"
#include "core/task_group.h"
#include "core/testing.h"
#include "desktop/desktopcontrol/bridge_action.h"
#include "desktop/desktopcontrol/bridge_local.h"
#include "desktop/desktopcontrol/bridge_socket.h"
#include "desktop/desktopcontrol/bridge_tunnel.h"
#include "desktop/desktopcontrol/install.h"
#include "desktop/indicator/indicator.h"
#include "peer/rtc/engine.h"
#include "peer/webrtcpeer/peer.h"
#include "platform/display/display.h"
#include "platform/display/testing/xvfb.h"
#include "screen/remoteinput/errors.h"
#include "terminal/tunnel/errors.h"
#include "terminal/tunnel/texts.h"

namespace cadrem::desktopcontrol {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test_support::code_of;

// Runs both bridges for real over loopback sockets and plays everything around them: the page, the
// approval answer, the indicator and, in most cases, the input driver. LocalRun and TunnelRunner
// start a bridge on its own task, catch the link it hands to the opener in a one-slot queue and
// parse the port and token out of it. Page then connects with these, and the test trades messages
// before it waits for the run's final status in a second queue. Settings on a runner have to be
// made before start(), because the bridge task reads them from then on. The LocalBridgeAsUser
// cases need a non-root process with its own X server; under root, one test forks a child to run
// them.
constexpr std::string_view kOrigin = "http://127.0.0.1:8080";

// The page: one WebSocket client on the bridge's port.
struct Page {
  // Declared before ws, which is built on it. Only blocking calls are used, so nothing ever runs
  // this context.
  asio::io_context io;
  websocket::stream<tcp::socket, false> ws{io};
  int status = 0;
  std::string body;

  // Blocks through the TCP connect and the WebSocket upgrade. A failed connect throws, while a
  // refused upgrade returns false and leaves the HTTP status and body for the test to check.
  bool open(uint16_t port, std::string_view origin, std::vector<std::string> protocols) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    std::string list;
    // The order given is the order sent: {"a", "b"} becomes the header value "a, b". The admission
    // cases rely on this to send the token first or add a third entry.
    for (const auto& p : protocols) list += (list.empty() ? "" : ", ") + p;
    // The stream keeps the decorator until the handshake, so it captures copies of the origin and
    // the list.
    ws.set_option(websocket::stream_base::decorator(
        [o = std::string(origin), list](websocket::request_type& req) {
          req.set(http::field::origin, o);
          if (!list.empty()) req.set(http::field::sec_websocket_protocol, list);
        }));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), "/control", ec);
    status = static_cast<int>(res.result_int());
    body = res.body();
    return !ec;
  }
  // Returns one whole message, or nothing on any error, a clean close included. Reading is also
  // what makes the client answer the bridge's closing frame.
  std::optional<std::string> read() {
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(b.data());
  }
  std::mutex send_mu;  // a heartbeat task may send beside the test
  // The text flag is stream state that the next write uses, so both are done under one lock.
  bool send(std::string_view text) {
    std::lock_guard lock(send_mu);
    beast::error_code ec;
    ws.text(true);
    ws.write(asio::buffer(text), ec);
    return !ec;
  }
  // Takes no lock, so it may be called only while no other task sends on this page.
  bool send_binary(std::string_view data) {
    beast::error_code ec;
    ws.binary(true);
    ws.write(asio::buffer(data), ec);
    return !ec;
  }
  // True when the bridge closed the connection.
  bool ended() {
    // Drops whatever still arrives and returns only once a read fails. A bridge that keeps the
    // connection open shows up as a blocked test, not as a false result.
    beast::flat_buffer b;
    beast::error_code ec;
    while (!ec) ws.read(b, ec);
    return true;
  }
};

// One plain HTTP request; the status and body.
std::pair<int, std::string> plain_get(uint16_t port, std::string_view target) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  // 11 is HTTP/1.1. No upgrade headers are set, so the endpoint sees an ordinary GET.
  http::request<http::empty_body> req{http::verb::get, std::string(target), 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(s, b, res, ec);
  return {static_cast<int>(res.result_int()), res.body()};
}

// Turns each input event into a line of text, such as "move 100 200" or "key KeyA down", so a test
// can compare the whole sequence at once. The bridge's task writes the list while the test may
// read it, hence the mutex.
struct RecordingDriver final : remoteinput::Driver, remoteinput::Wheel {
  std::mutex mu;
  std::vector<std::string> calls;
  void note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Hands out a copy taken under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
  Status button(uint8_t b, bool down) override {
    note("button " + std::to_string(b) + (down ? " down" : " up"));
    return ok();
  }
  // Not recorded, so that seen() lists input events alone and an exact comparison does not depend
  // on how often the bridge checks the driver.
  Status check() override { return ok(); }
  Status key(std::string_view code, bool down) override {
    note("key " + std::string(code) + (down ? " down" : " up"));
    return ok();
  }
  Status move(uint16_t x, uint16_t y) override {
    note("move " + std::to_string(x) + " " + std::to_string(y));
    return ok();
  }
  Status wheel(int32_t d) override {
    note("wheel " + std::to_string(d));
    return ok();
  }
};

// What a page needs in order to connect. Port 0 means that no link arrived or that it did not
// parse.
struct Link {
  uint16_t port = 0;
  std::string token;
  std::string rest;  // the tunnel link's request
};

// The whole link has to match, with the port in the first group and the token in the second. Both
// sit after the '#', the part of a URL that a browser does not send to the web server.
std::optional<Link> parse_local_link(const std::string& link) {
  std::smatch m;
  static const std::regex re(
      R"(^http://127\.0\.0\.1:8080/remote#local\.(\d+)\.([A-Za-z0-9_-]{43})$)");
  if (!std::regex_match(link, m, re)) return std::nullopt;
  return Link{static_cast<uint16_t>(std::stoi(m[1])), m[2], ""};
}

// One run of the local-client bridge on its own task.
struct LocalRun {
  // Passed to the bridge as it is at start(). Setting it to null makes the bridge use the real
  // driver.
  std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
  // One slot is enough, as a run opens one link and ends once. The timed pops on these queues keep
  // a stuck bridge from hanging the test.
  Queue<std::string> links{1};
  Queue<Status> result{1};
  // Counted on the bridge's task and read by the test, so it is atomic; the approval answer
  // crosses tasks in the other direction.
  std::atomic<int> indicators{0};
  std::atomic<bool> approve_answer{true};
  Status indicator_result = ok();
  LocalBridgeEnv env{real_steady_clock()};
  std::string out;
  std::mutex out_mu;
  // Collects the bridge's console text. Tests that read it during or after a run take out_mu as
  // well.
  struct Out final : ByteOutput {
    LocalRun& r;
    explicit Out(LocalRun& run) : r(run) {}
    Status write(std::string_view t) override {
      std::lock_guard lock(r.out_mu);
      r.out += t;
      return ok();
    }
  } output{*this};
  ByteInput* input = nullptr;
  bool console = false;  // no approval callback: the typed answer decides
  TaskGroup tasks;
  // The destructor calls this even when start() never ran, as in the custody test, so a default
  // Canceler has to be callable.
  Canceler cancel;

  LocalRun() {
    env.web_origin = "https://cadrem.example";
    // Each run gets its own custody, so a key stuck in one case cannot block another. Only the
    // custody test shares one between two runs.
    env.custody = remoteinput::Custody::create();
    // A fixed size that no real screen supplies; the ready message must repeat it as width 1280
    // and height 800.
    env.screen_size = [] { return Result<ScreenSize>(ScreenSize{1280, 800}); };
    // Counts the call before answering, so a failing indicator is counted too. The stop callback
    // is ignored: in these runs nothing ends the session through it.
    env.show_indicator = [this](const Context&, std::function<void()>) {
      ++indicators;
      return indicator_result;
    };
  }
  // Cancels before joining, because a run still waiting for a page or a message would hold up the
  // join. The join has to finish before the members go, since the task uses them through this.
  ~LocalRun() {
    cancel();
    tasks.join();
  }
  // Returns once the bridge has handed out its link, while the run goes on in the background. On
  // failure it records the error and returns an empty Link.
  Link start(std::string connect_url = std::string(kOrigin) + "/connect/x") {
    auto [ctx, c] = Context::with_cancel(Context());
    cancel = c;
    tasks.spawn([this, ctx, connect_url] {
      Status s = run_with_ui(
          ctx, {}, input, &output, connect_url, driver,
          [this](std::string_view l) {
            (void)links.try_push(std::string(l));
            // Takes the browser's place: the link goes to the test, and ok tells the bridge that
            // the page was opened.
            return ok();
          },
          console ? std::function<bool(std::string_view)>()
                  : [this](std::string_view origin) {
                      EXPECT_EQ(origin, kOrigin);
                      return approve_answer.load();
                    },
          env);
      (void)result.try_push(std::move(s));
    });
    auto l = links.pop_for(10s);
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(l);
    auto parsed = l ? parse_local_link(*l) : std::nullopt;
    EXPECT_TRUE(parsed) << (l ? *l : "");
    return parsed.value_or(Link{});
  }
  // Takes the status out of the queue, so it can be called once per run; another call would use up
  // the 20 seconds and report TEST_RUN_DID_NOT_END.
  Status wait() {
    auto r = result.pop_for(20s);
    if (!r) return fail("TEST_RUN_DID_NOT_END");
    return std::move(*r);
  }
  // The name comes first and the token second; the admission test shows that the swapped pair is
  // refused.
  std::vector<std::string> page_protocols(const Link& l) {
    return {std::string(kLocalSubprotocol), l.token};
  }
};

TEST(LocalBridge, ConnectUrlsAndArguments) {
  const std::string web = "https://cadrem.example";
  // The second field holds either the expected origin or the expected error code. Loopback hosts
  // pass over http with or without a port, and the configured web origin has to match in scheme,
  // host and port. An empty URL falls back to that origin, a path is dropped, and a query, user
  // name or fragment is refused.
  struct Case {
    std::string url;
    std::string origin_or_code;
  } cases[] = {
      {"http://127.0.0.1:8080/any/path", "http://127.0.0.1:8080"},
      {"http://localhost/connect", "http://localhost"},
      {"https://cadrem.example/connect", "https://cadrem.example"},
      {"", "https://cadrem.example"},
      {"https://localhost/connect", "REMOTE_ORIGIN_INVALID"},
      {"http://127.0.0.2/connect", "REMOTE_ORIGIN_INVALID"},
      {"https://cadrem.example:8443/connect", "REMOTE_ORIGIN_INVALID"},
      {"http://cadrem.example/connect", "REMOTE_ORIGIN_INVALID"},
      {"http://127.0.0.1:8080/connect?x=1", "REMOTE_ORIGIN_INVALID"},
      {"http://user@127.0.0.1:8080/connect", "REMOTE_ORIGIN_INVALID"},
      {"http://127.0.0.1:8080/connect#f", "REMOTE_ORIGIN_INVALID"},
      {"not a url", "URL_INVALID"},
  };
  for (const auto& c : cases) {
    auto r = local_allowed_origin(c.url, web);
    EXPECT_EQ(r ? *r : r.error().code(), c.origin_or_code) << c.url;
  }
  LocalBridgeEnv env{real_steady_clock()};
  env.web_origin = web;
  // Input, output, driver and both callbacks are all empty here, so the unknown argument has to be
  // refused before any of them is used.
  EXPECT_EQ(code_of(run_with_ui(Context(), {"--x"}, nullptr, nullptr, "", nullptr, {}, {}, env)),
            kErrRemoteArguments);
}

TEST(LocalBridge, AdmitsOnlyTheExactOriginAndProtocolPairOnce) {
  LocalRun run;
  Link l = run.start();
  // start() only records its failures, so the test stops here if there is no usable link.
  ASSERT_NE(l.port, 0);
  {
    // The inner block lets go of the lock at once, so the bridge can keep writing while the test
    // goes on.
    std::lock_guard lock(run.out_mu);
    EXPECT_NE(run.out.find("Open this local-client link in your browser:\n"), std::string::npos);
  }
  const std::string proto(kLocalSubprotocol);
  // Each case differs from the valid request in one point. Port 808 is a prefix of 8080 and the
  // 42-character token a prefix of the real one, so a comparison that accepts prefixes would fail
  // here.
  struct Case {
    const char* name;
    std::string origin;
    std::vector<std::string> protocols;
  } refused[] = {
      {"another origin", "http://127.0.0.1:8081", {proto, l.token}},
      {"the origin's prefix", "http://127.0.0.1:808", {proto, l.token}},
      {"token first", std::string(kOrigin), {l.token, proto}},
      {"a third entry", std::string(kOrigin), {proto, l.token, "x"}},
      {"a 42-character token", std::string(kOrigin), {proto, l.token.substr(0, 42)}},
      {"the name alone", std::string(kOrigin), {proto}},
  };
  // These refusals must not use up the link: the valid page below is still admitted after all six.
  for (const auto& c : refused) {
    Page p;
    EXPECT_FALSE(p.open(l.port, c.origin, c.protocols)) << c.name;
    EXPECT_EQ(p.status, 403) << c.name;
    EXPECT_EQ(p.body, "unavailable") << c.name;
  }
  // An unknown path gives 404, while the control path without an upgrade gets the same 403 as a
  // wrong origin.
  EXPECT_EQ(plain_get(l.port, "/other").first, 404);
  EXPECT_EQ(plain_get(l.port, "/control").first, 403);

  Page page;
  ASSERT_TRUE(page.open(l.port, kOrigin, run.page_protocols(l)));
  EXPECT_EQ(page.status, 101);
  // Compared as exact text, so the order of the JSON members counts as well as their values.
  EXPECT_EQ(page.read(), R"({"height":800,"type":"ready","width":1280})");
  // The link admits one page: the same origin and token are refused while the first session is
  // open.
  Page second;
  EXPECT_FALSE(second.open(l.port, kOrigin, run.page_protocols(l)));
  EXPECT_EQ(second.status, 403);
  EXPECT_EQ(second.body, "unavailable");
  // Neither the refused requests nor the second page brought up an indicator; only the admitted
  // session did.
  EXPECT_EQ(run.indicators.load(), 1);

  ASSERT_TRUE(page.send(R"({"type":"move","x":100,"y":200})"));
  ASSERT_TRUE(page.send(std::string(kHeartbeat)));
  // A normal close ends the run without an error. The driver's list is read only after wait(),
  // when nothing can be added to it, and it shows the move but no trace of the heartbeat.
  page.ws.close(websocket::close_code::normal);
  EXPECT_TRUE(run.wait());
  EXPECT_EQ(run.driver->seen(), std::vector<std::string>{"move 100 200"});
}

// What the page sends after "ready", and how the session ends.
TEST(LocalBridge, SessionEnds) {
  // Each case acts once after "ready" and names the error code the run must end with. A heartbeat
  // with an added space is not accepted as one and ends as an invalid event, although it is valid
  // JSON with the same content.
  struct Case {
    const char* name;
    std::function<void(Page&)> page;
    std::string code;  // empty: no error
  } cases[] = {
      {"binary frame", [](Page& p) { p.send_binary("{}"); }, std::string(kErrMessageInvalid)},
      {"heartbeat with a space", [](Page& p) { p.send(R"({"type": "heartbeat"})"); },
       std::string(remoteinput::kErrEventInvalid)},
      // A browser answers the bridge's closing frame; the refusal's code comes after it.
      {"513 bytes",
       [](Page& p) {
         // The content is not JSON either, but the expected code is the one for size, so the
         // length has to be checked before the text is parsed.
         p.send(std::string(513, ' '));
         p.ended();
       },
       std::string(kErrSocketMessageSize)},
      {"two values", [](Page& p) { p.send(R"({"type":"move"}{"type":"move"})"); },
       std::string(kErrMessageTrailing)},
      {"an unknown field", [](Page& p) { p.send(R"({"type":"move","z":1})"); },
       std::string(json::kUnknownMember)},
      {"silence", [](Page&) {}, std::string(kErrSocketTimeout)},
      {"going away", [](Page& p) { p.ws.close(websocket::close_code::going_away); }, ""},
      {"an odd close code", [](Page& p) { p.ws.close(websocket::close_code::policy_error); },
       std::string(kErrSocketFailed)},
  };
  // Every case ends its session, so each needs a new run with a new link.
  for (const auto& c : cases) {
    LocalRun run;
    Link l = run.start();
    Page page;
    ASSERT_TRUE(page.open(l.port, kOrigin, run.page_protocols(l))) << c.name;
    // Waiting for "ready" puts the case's action inside the session, after approval and the
    // indicator.
    ASSERT_TRUE(page.read()) << c.name;
    c.page(page);
    Status s = run.wait();
    EXPECT_EQ(s ? "" : s.error().code(), c.code) << c.name << ": " << code_of(s);
    // None of these endings may let an event through, not even the first of two values in one
    // message.
    EXPECT_TRUE(run.driver->seen().empty()) << c.name;
  }
}

TEST(LocalBridge, RefusalsBeforeInput) {
  {
    LocalRun run;
    // A refused approval must end the run before the indicator is shown, which is why the count
    // below stays 0.
    run.approve_answer = false;
    Link l = run.start();
    Page page;
    ASSERT_TRUE(page.open(l.port, kOrigin, run.page_protocols(l)));
    EXPECT_EQ(code_of(run.wait()), kErrConsentDenied);
    EXPECT_EQ(run.indicators.load(), 0);
  }
  {
    LocalRun run;
    // The page is approved this time, but without an indicator the user has no way to stop the
    // session, so it must not begin.
    run.indicator_result = fail("INDICATOR_WINDOW_UNAVAILABLE", "no display");
    Link l = run.start();
    Page page;
    ASSERT_TRUE(page.open(l.port, kOrigin, run.page_protocols(l)));
    Status s = run.wait();
    ASSERT_FALSE(s);
    // The error answers to both codes: the bridge's own and the cause it got from the indicator.
    EXPECT_TRUE(s.error().is(kErrStopUnavailable)) << s.error().text();
    EXPECT_TRUE(s.error().is("INDICATOR_WINDOW_UNAVAILABLE"));
    EXPECT_FALSE(page.read());  // no ready, no input
    EXPECT_TRUE(run.driver->seen().empty());
  }
}

// Without an approval box the console asks; only a typed ALLOW (spaces aside) approves.
TEST(LocalBridge, TheConsoleApprovesOnlyATypedAllow) {
  // Approval needs the exact word in capitals. Surrounding spaces and the "\r" of a Windows line
  // end are ignored, while a longer word, an overlong line of 1100 characters and an input that
  // ends without a line all count as no.
  struct Case {
    std::string typed;
    bool approved;
  } cases[] = {{"ALLOW\n", true},
               {"  ALLOW \r\n", true},
               {"allow\n", false},
               {"ALLOWED\n", false},
               {std::string(1100, 'A') + "\n", false},
               {"", false}};
  for (const auto& c : cases) {
    // The pipe and its reader are declared before the run, which keeps only a raw pointer to the
    // reader. They are therefore destroyed after the run has been joined.
    Pipe pipe;
    auto reader = pipe.reader();
    auto writer = pipe.writer();
    LocalRun run;
    run.console = true;
    run.input = reader.get();
    Link l = run.start();
    Page page;
    ASSERT_TRUE(page.open(l.port, kOrigin, run.page_protocols(l)));
    // The reader may stop early (a line too long): the typing waits on a task of its own.
    TaskGroup typing;
    typing.spawn([writer, typed = c.typed] {
      if (!typed.empty()) (void)writer->write(typed);  // fails once the reader stopped
      writer->close();
    });
    // Only an approved session reaches "ready"; in the other cases the run ends with the denial
    // and no message is awaited.
    if (c.approved) {
      EXPECT_TRUE(page.read()) << c.typed;
      page.ws.close(websocket::close_code::normal);
      EXPECT_TRUE(run.wait()) << c.typed;
    } else {
      EXPECT_EQ(code_of(run.wait()), kErrConsentDenied) << c.typed.substr(0, 20);
    }
    // Closed before the join: a write still waiting for space in the pipe then fails, and the
    // typing task can end.
    reader->close();
    typing.join();
    std::lock_guard lock(run.out_mu);
    EXPECT_NE(run.out.find("Type ALLOW, then Enter:"), std::string::npos);
  }
}

TEST(LocalBridge, HeartbeatsKeepTheSessionUntilTheLeaseEnds) {
  LocalRun run;
  // With a heartbeat every second, beats go out at about 0, 1, 2 and 3 seconds and the lease ends
  // at 3.5, so silence cannot be what ends this session.
  run.env.lease_limit = 3500ms;
  Link l = run.start();
  Page page;
  ASSERT_TRUE(page.open(l.port, kOrigin, run.page_protocols(l)));
  ASSERT_TRUE(page.read());
  // A key held when the lease ends is released by the owner's finalize.
  ASSERT_TRUE(page.send(R"({"type":"key","code":"KeyA","down":true})"));
  std::atomic<bool> stop{false};
  TaskGroup beats;
  beats.spawn([&] {
    while (!stop && page.send(std::string(kHeartbeat))) Context().wait_for(1s);
  });
  Status s = run.wait();
  // The order matters: the flag stops the loop, closing the raw socket makes a send in progress
  // fail, and only then is the join sure to return. The task uses page, so it has to end first.
  stop = true;
  page.ws.next_layer().close();
  beats.join();
  // Reaching the end of the lease is a normal end, not an error.
  EXPECT_TRUE(s) << code_of(s);
  // The page never sent the release, so the "up" came from the bridge.
  EXPECT_EQ(run.driver->seen(), (std::vector<std::string>{"key KeyA down", "key KeyA up"}));
}

TEST(LocalBridge, LaunchRequestGoesIntoTheQuery) {
  // With no launch request the link stays as it is. Otherwise the query goes in front of the '#',
  // because anything after it would belong to the fragment.
  EXPECT_EQ(local_link_with_launch("http://h/remote#local.1.t", ""), "http://h/remote#local.1.t");
  EXPECT_EQ(local_link_with_launch("http://h/remote#local.1.t", "ab"),
            "http://h/remote?launch=ab#local.1.t");
}

// A held key that cannot be let go blocks remote input: the run says so beside its own end, and
// the next run is refused before it opens anything.
TEST(LocalBridge, AFailedReleaseIsJoinedAndBlocksTheNextRun) {
  // Accepts a key press but fails its release, so the key stays held when the session is over.
  struct StuckKeys final : remoteinput::Driver {
    Status button(uint8_t, bool) override { return ok(); }
    Status check() override { return ok(); }
    Status key(std::string_view, bool down) override {
      return down ? Status(ok()) : Status(fail("TEST_KEY_STUCK"));
    }
    Status move(uint16_t, uint16_t) override { return ok(); }
  };
  // Lives outside both runs: the key that was not released is remembered here, and that is how the
  // second run learns of it.
  auto custody = remoteinput::Custody::create();
  {
    LocalRun run;
    run.env.custody = custody;
    Link l;
    {
      // LocalRun passes its recording driver; this run needs the stuck one.
      auto [ctx, c] = Context::with_cancel(Context());
      // start() is bypassed, so the canceler is stored by hand; without it the destructor could
      // not end this run.
      run.cancel = c;
      run.tasks.spawn([&run, ctx] {
        (void)run.result.try_push(run_with_ui(
            ctx, {}, nullptr, &run.output, std::string(kOrigin) + "/connect",
            std::make_shared<StuckKeys>(),
            [&run](std::string_view link) {
              (void)run.links.try_push(std::string(link));
              return ok();
            },
            [](std::string_view) { return true; }, run.env));
      });
      auto link = run.links.pop_for(10s);
      ASSERT_TRUE(link);
      l = parse_local_link(*link).value_or(Link{});
    }
    Page page;
    ASSERT_TRUE(page.open(l.port, kOrigin, run.page_protocols(l)));
    ASSERT_TRUE(page.read());
    ASSERT_TRUE(page.send(R"({"type":"key","code":"KeyA","down":true})"));
    page.ws.close(websocket::close_code::normal);
    Status s = run.wait();
    // The page closed normally, which alone would give success, so the error can only come from
    // the failed release.
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(remoteinput::kErrReleaseFailed)) << s.error().text();
  }
  LocalRun next;
  next.env.custody = custody;
  // Called directly on the test's thread, as it has to return at once. The opener records a
  // failure if it is reached, and the empty output shows that no link was printed either.
  Status s = run_with_ui(
      Context(), {}, nullptr, &next.output, std::string(kOrigin) + "/connect", next.driver,
      [](std::string_view) -> Status {
        ADD_FAILURE() << "opened";
        return ok();
      },
      {}, next.env);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(remoteinput::kErrCustodyPending)) << s.error().text();
  EXPECT_TRUE(next.out.empty());
}

// The X11 driver refuses root, so as root these cases run in a child of this test binary that
// drops to nobody first, under a private X server of its own.
constexpr uid_t kNobody = 65534;

TEST(LocalBridge, AsAnUnprivilegedUser) {
  // Without root the LocalBridgeAsUser cases run in this same process, so no child is needed.
  if (::geteuid() != 0) GTEST_SKIP() << "LocalBridgeAsUser runs directly";
  // Built before the fork: between fork and exec only system calls, as the parent has threads.
  std::vector<std::string> env{"HOME=/tmp", "NO_AT_BRIDGE=1"};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
  }
  // Holds pointers into the strings of env, so env must not change from here on. execve needs the
  // null entry at the end.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Limits the child to the unprivileged cases, so it does not run the whole suite again.
  char filter[] = "--gtest_filter=LocalBridgeAsUser.*";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter, nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Groups and group id go first, because after setuid the process no longer has the right to
    // change them. Exit code 90 means that dropping the privileges failed, and 91 that the exec
    // did.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(90);
    }
    ::execve(self, argv, envp.data());
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so that case is told apart before the code is
  // read.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged cases failed (their output is above)";
}

// Gives each case its own 1024 by 768 X server for as long as the fixture lives. Under root SetUp
// skips, and gtest then leaves out the test body too.
class LocalBridgeAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "run by LocalBridge.AsAnUnprivilegedUser";
    auto x = platform::testing::Xvfb::start(1024, 768);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
  }
  std::unique_ptr<platform::testing::Xvfb> xvfb_;
};

// The real driver and the real indicator: the ready message carries the screen's size, a move
// moves the pointer, and the stop key ends the session with the held key let go.
TEST_F(LocalBridgeAsUser, TheStopKeyEndsARealSession) {
  // The GTK thread and the indicator are declared before the run, so they are destroyed after its
  // task has been joined; the run's callback uses them until then.
  auto gtk = indicator::GtkThread::start();
  ASSERT_TRUE(gtk) << gtk.error().text();
  indicator::Indicator shown((*gtk)->invoker());
  LocalRun run;
  // Without this callback the bridge has to ask the real screen, so "ready" below carries 1024 by
  // 768 and not LocalRun's fixed size.
  run.env.screen_size = nullptr;
  run.env.custody = remoteinput::Custody::create();
  // Hands the bridge's stop callback to the real indicator, so pressing the stop keys can end the
  // session.
  run.env.show_indicator = [&](const Context& lease, std::function<void()> stop) {
    ++run.indicators;
    return shown.show(lease, std::move(stop),
                      {"Cadrem \u2014 Local connection",
                       "Stop connection\n" + std::string(indicator::kStopKeys)});
  };
  run.driver = nullptr;
  Link l = run.start();
  Page page;
  ASSERT_TRUE(page.open(l.port, kOrigin, run.page_protocols(l)));
  EXPECT_EQ(page.read(), R"({"height":768,"type":"ready","width":1024})");
  // The window is looked up by its title right after "ready": the indicator has to be visible
  // before any input is accepted.
  EXPECT_EQ(std::system("xwininfo -name 'Cadrem \u2014 Local connection' | grep -q IsViewable"), 0);
  std::atomic<bool> beating{true};
  TaskGroup beats;
  beats.spawn([&] {
    // At most 40 beats, 500 ms apart, make about 20 seconds, so the task ends by itself even if
    // the stop keys have no effect.
    for (int i = 0; i < 40 && beating && page.send(std::string(kHeartbeat)); ++i) {
      Context().wait_for(500ms);
    }
  });
  // The key first: once the pointer has moved, both events were applied.
  ASSERT_TRUE(page.send(R"({"type":"key","code":"KeyA","down":true})"));
  // Coordinates span the 16-bit range whatever the screen size. 32768 is the middle, so on this
  // screen the pointer should reach 512, 384; the check below allows one pixel for rounding.
  ASSERT_TRUE(page.send(R"({"type":"move","x":32768,"y":32768})"));
  auto display = platform::Display::open();
  ASSERT_TRUE(display);
  bool moved = false;
  // Polls for up to 5 seconds (200 times 25 ms), because the page gets no reply when an event has
  // been applied.
  for (int i = 0; i < 200 && !moved; ++i) {
    auto p = (*display)->pointer();
    moved = p && std::abs(p->x - 512) <= 1 && std::abs(p->y - 384) <= 1;
    if (!moved) Context().wait_for(25ms);
  }
  EXPECT_TRUE(moved);
  // These key presses do not come through the bridge but stand for the user at the desktop. Three
  // keys are held, the fourth is tapped while they are down, and the three are let go in reverse
  // order.
  auto in = platform::testing::Input::open();
  ASSERT_TRUE(in);
  for (uint32_t k : {0xFFE3u, 0xFFE9u, 0xFFE1u}) ASSERT_TRUE((*in)->key(k, true));
  ASSERT_TRUE((*in)->tap(0xFF1B));
  for (uint32_t k : {0xFFE1u, 0xFFE9u, 0xFFE3u}) ASSERT_TRUE((*in)->key(k, false));
  Status s = run.wait();
  beating = false;
  page.ws.next_layer().close();
  beats.join();
  // An event still being applied when the lease ends reports the lease's end; nothing else may.
  EXPECT_TRUE(s || s.error().is(remoteinput::kErrLeaseEnded)) << s.error().text();
  // Once the run has returned, the window must be gone as well.
  EXPECT_NE(std::system("xwininfo -name 'Cadrem \u2014 Local connection' | grep -q IsViewable"), 0);
}

// The desktop's action for a remote link: the real opener (a fake xdg-open first on PATH records
// the URL), the launch request in the query, the approval box with the page's origin.
TEST_F(LocalBridgeAsUser, TheLinkActionOpensThePageAndAsksTheUser) {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array.
  char dir[] = "/tmp/cadrem-bridge-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string bin = std::string(dir), log = bin + "/opened";
  {
    std::ofstream f(bin + "/xdg-open");
    // The script appends its first argument, the URL, as one line to the log that the test polls
    // below.
    f << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << log << "\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  // PATH belongs to the whole process, so the old value is kept and put back at the end.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);

  ServiceConfig config(real_steady_clock(), system_clock(), system_entropy());
  config.values.invitation_origin = "https://cadrem.example";
  config.open_browser = open_browser;
  Queue<std::string> asked{1};
  // Passes the question to the test and answers no. The denial is also what ends the action, so
  // the test never has to cancel it.
  config.ask = [&](std::string_view text) {
    (void)asked.try_push(std::string(text));
    return false;
  };
  // Thirty-two times 'c', which the pattern below expects back as the launch value in the query.
  const std::string request(32, 'c');
  auto action =
      bridge_launch_action(RemoteAction{std::string(kOrigin) + "/connect", request}, config);
  auto [ctx, cancel] = Context::with_cancel(Context());
  TaskGroup tasks;
  std::atomic<bool> ended{false};
  tasks.spawn([&, ctx] {
    action(ctx);
    ended = true;
  });
  std::string opened;
  // Waits up to 10 seconds (400 times 25 ms) for the opener's process to write the link.
  for (int i = 0; i < 400 && opened.empty(); ++i) {
    std::ifstream in(log);
    std::getline(in, opened);
    if (opened.empty()) Context().wait_for(25ms);
  }
  std::smatch m;
  static const std::regex re(
      R"(^http://127\.0\.0\.1:8080/remote\?launch=c{32}#local\.(\d+)\.([A-Za-z0-9_-]{43})$)");
  ASSERT_TRUE(std::regex_match(opened, m, re)) << opened;
  Page page;
  ASSERT_TRUE(page.open(static_cast<uint16_t>(std::stoi(m[1])), kOrigin,
                        {std::string(kLocalSubprotocol), m[2]}));
  auto text = asked.pop_for(10s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Website: http://127.0.0.1:8080\n"), std::string::npos) << *text;
  // After the user's no, the bridge itself has to close the page.
  EXPECT_TRUE(page.ended());
  tasks.join();
  EXPECT_TRUE(ended);
  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(bin);
}

// --- the tunnel bridge ---

TEST(TunnelBridge, OutputWritesBecomeRecords) {
  // Stands for the command's input: the test reads from it what the bridge types when the user
  // approves.
  Pipe pipe;
  auto reader = pipe.reader();
  std::vector<std::pair<std::string, std::string>> sent;
  std::string asked;
  auto [ctx, cancel] = Context::with_cancel(Context());
  {
    TunnelDesktopOutput out(
        pipe.writer(),
        [&](std::string_view t, std::string_view v) {
          sent.emplace_back(t, v);
          return ok();
        },
        cancel,
        [&](std::string_view text) {
          asked = text;
          return true;
        });
    // One byte over the limit is refused, and the list below shows that no record came of it.
    EXPECT_EQ(code_of(out.write(std::string(kMaxOutputWrite + 1, 'x'))), kErrOutputLimit);
    // Only the token travels: the lines before the header and after the token are dropped. In the
    // next write the token ends with the text, without a line break.
    EXPECT_TRUE(out.write("intro\n" + std::string(tunnel::kInvitationHeader) + "TOKEN1\nmore\n"));
    EXPECT_TRUE(out.write(std::string(tunnel::kAnswerHeader) + "TOKEN2"));
    // Both this line and the next one report "active", but only at the start of a line; the same
    // word in the middle of a line sends nothing.
    EXPECT_TRUE(out.write("Listening: 127.0.0.1:1 -> x\n"));
    EXPECT_TRUE(out.write("Grant active: y\n"));
    EXPECT_TRUE(out.write("said Listening: in the middle\n"));
    // The consent question goes to the approval box and not to the page. A yes is typed into the
    // pipe as "y" and a line break.
    EXPECT_TRUE(out.write("grant text\n" + std::string(tunnel::kProviderConsentQuestion)));
    std::array<uint8_t, 8> buf{};
    auto n = reader->read(Context(), buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "y\n");
  }
  // Exactly four records from seven writes: the oversized one, the mid-line word and the question
  // add none.
  EXPECT_EQ(sent,
            (std::vector<std::pair<std::string, std::string>>{
                {"invitation", "TOKEN1"}, {"answer", "TOKEN2"}, {"active", ""}, {"active", ""}}));
  EXPECT_NE(asked.find("Approve this exact grant"), std::string::npos);
  EXPECT_TRUE(asked.starts_with("Allow this connection?\n\n")) << asked;
  // An approved question must leave the run going, so the context is still alive.
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(tunnel_record("ready", "join"), R"({"type":"ready","value":"join"})");
}

// The tunnel counterpart of LocalRun: starts run_tunnel_desktop on its own task and keeps the link
// and the final status for the test. Approval box, indicator and browser are replaced by callbacks
// that answer at once.
struct TunnelRunner {
  Queue<std::string> links{1};
  Queue<Status> result{1};
  std::atomic<bool> grant_answer{true};
  TunnelBridgeEnv env{real_steady_clock()};
  TaskGroup tasks;
  Canceler cancel;

  TunnelRunner() {
    env.show_indicator = [](const Context&, std::function<void()>) { return ok(); };
    env.ask = [this](std::string_view) { return grant_answer.load(); };
    env.open_browser = [this](std::string_view l) {
      (void)links.try_push(std::string(l));
      return ok();
    };
    env.run_options.entropy = &system_entropy();
    env.run_options.wall = &system_clock();
    env.run_options.loops.clock = &real_steady_clock();
    env.run_options.loops.entropy = &system_entropy();
  }
  // Cancels first so that the join cannot wait for a session still in progress; the callbacks use
  // this object until the task has ended.
  ~TunnelRunner() {
    cancel();
    tasks.join();
  }
  // The request is always 32 times 'a' and has to come back as the last part of the link. If the
  // link does not match, a failure is recorded and the port is 0.
  Link start(std::string action, std::string endpoint) {
    auto [ctx, c] = Context::with_cancel(Context());
    cancel = c;
    tasks.spawn([this, ctx, action, endpoint] {
      (void)result.try_push(
          run_tunnel_desktop(ctx, kOrigin, "tunnel", action, endpoint, std::string(32, 'a'), env));
    });
    auto l = links.pop_for(10s);
    EXPECT_TRUE(l);
    std::smatch m;
    static const std::regex re(
        R"(^http://127\.0\.0\.1:8080/tunnel#native\.(\d+)\.([A-Za-z0-9_-]{43})\.(a{32})$)");
    std::string text = l.value_or("");
    if (!std::regex_match(text, m, re)) {
      ADD_FAILURE() << text;
      return {};
    }
    return Link{static_cast<uint16_t>(std::stoi(m[1])), m[2], m[3]};
  }
  Status wait() {
    auto r = result.pop_for(30s);
    if (!r) return fail("TEST_RUN_DID_NOT_END");
    return std::move(*r);
  }
};

TEST(TunnelBridge, RefusedArgumentsOpenNothing) {
  TunnelRunner t;
  // Called directly, without a task, because both calls have to fail before a link is opened. The
  // endpoint here has no port; the next call asks for "ssh" in place of "tunnel".
  EXPECT_EQ(code_of(run_tunnel_desktop(Context(), kOrigin, "tunnel", "provide", "nowhere",
                                       std::string(32, 'a'), t.env)),
            tunnel::kErrArgumentsInvalid);
  EXPECT_EQ(code_of(run_tunnel_desktop(Context(), kOrigin, "ssh", "join", "10.0.0.1:22",
                                       std::string(32, 'a'), t.env)),
            tunnel::kErrArgumentsInvalid);
  EXPECT_FALSE(t.links.try_pop());
}

// A joiner's page: what it sends after "ready", and whether the command saw it ("failed" comes
// from the command, which refuses what it read; a bridge refusal just ends the run).
TEST(TunnelBridge, JoinerPageRecords) {
  // The two long invitations mark the limit: 65536 characters still reach the command, which
  // refuses the token, while one more is stopped by the bridge and the page hears nothing.
  struct Case {
    const char* name;
    std::vector<std::string> records;
    bool failed;
  } cases[] = {
      {"an answer before any invitation", {tunnel_record("answer", "x")}, false},
      {"a 65536-byte invitation", {tunnel_record("invitation", std::string(65536, 'A'))}, true},
      {"a 65537-byte invitation", {tunnel_record("invitation", std::string(65537, 'A'))}, false},
      {"a line break in the value", {tunnel_record("invitation", "a\nb")}, false},
      {"not a record", {"[1]"}, false},
      {"a heartbeat then a bad token",
       {tunnel_record("heartbeat", ""), tunnel_record("invitation", "bad")},
       true},
  };
  for (const auto& c : cases) {
    TunnelRunner t;
    Link l = t.start("join", "127.0.0.1:40123");
    Page page;
    ASSERT_TRUE(page.open(l.port, kOrigin, {std::string(kNativeSubprotocol), l.token})) << c.name;
    EXPECT_EQ(page.read(), R"({"type":"ready","value":"join"})") << c.name;
    // The results of the sends are ignored, because the bridge may already have closed the
    // connection over an earlier record.
    for (const auto& r : c.records) page.send(r);
    std::vector<std::string> got;
    while (auto m = page.read()) got.push_back(*m);
    const std::vector<std::string> failed{tunnel_record("failed", "")};
    // Reading went on until the close, so this is everything that came after "ready": one "failed"
    // record or nothing.
    EXPECT_EQ(got, c.failed ? failed : std::vector<std::string>{}) << c.name;
    // The run ends without an error in every case; what went wrong is reported to the page alone.
    EXPECT_TRUE(t.wait()) << c.name;
  }
}

TEST(TunnelBridge, AGrantAnsweredNoFails) {
  TunnelRunner t;
  t.grant_answer = false;
  Link l = t.start("provide", "127.0.0.1:40124");
  Page wrong;
  EXPECT_FALSE(
      wrong.open(l.port, "http://localhost:8080", {std::string(kNativeSubprotocol), l.token}));
  EXPECT_EQ(wrong.status, 403);
  Page page;
  ASSERT_TRUE(page.open(l.port, kOrigin, {std::string(kNativeSubprotocol), l.token}));
  EXPECT_EQ(page.read(), R"({"type":"ready","value":"provide"})");
  // The next record after "ready" is already "failed": without the grant no invitation is sent.
  EXPECT_EQ(page.read(), tunnel_record("failed", ""));
  EXPECT_TRUE(t.wait());
}

// Two desktops bridge one TCP tunnel: the provider's invitation goes to the joiner's page, the
// joiner's answer back to the provider's; both grant boxes say yes; both pages see "active"; an
// echo service on loopback answers through the joiner's listener.
TEST(TunnelBridge, TwoDesktopsBridgeOneTunnel) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back for the provider's endpoint.
  tcp::acceptor echo(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const uint16_t echo_port = echo.local_endpoint().port();
  uint16_t listen_port;
  {
    // Finds a free port for the joiner's listener. The probe is closed at the end of this block,
    // so that the joiner can bind the port itself.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    listen_port = probe.local_endpoint().port();
  }
  TaskGroup service;
  // Serves a single connection and sends back what it reads until the client's side closes or an
  // error occurs.
  service.spawn([&] {
    beast::error_code ec;
    tcp::socket s(io);
    echo.accept(s, ec);
    std::array<char, 256> buf{};
    while (!ec) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (!ec) asio::write(s, asio::buffer(buf.data(), n), ec);
    }
  });

  std::mutex mu;
  std::vector<std::shared_ptr<rtc::Engine>> engines;  // outlive every peer
  // Each run calls this on its own task, hence the lock around the shared list. The engine stays
  // on loopback, and the explicit empty server list leaves out any ICE server.
  auto loopback_peer = [&]() -> Result<webrtcpeer::Options> {
    rtc::EngineConfig ec(real_steady_clock());
    ec.loopback_only = true;
    CADREM_ASSIGN(auto engine, rtc::make_engine(ec));
    std::lock_guard lock(mu);
    engines.push_back(engine);
    webrtcpeer::Options o;
    o.api = engine;
    o.ice_servers = std::vector<std::string>{};
    return o;
  };
  // Returns the value of a record of the expected type. Anything else comes back starting with
  // "<", so a failed check prints what arrived and the tests below can detect it by that first
  // character.
  auto value_of = [](const std::optional<std::string>& m, std::string_view type) {
    if (!m) return std::string("<closed>");
    auto v = json::parse(*m);
    if (!v || !v->find("type") || v->find("type")->text != type) return "<" + *m + ">";
    return v->find("value")->text;
  };
  {
    TunnelRunner provider, joiner;
    provider.env.run_options.peer_options = loopback_peer;
    joiner.env.run_options.peer_options = loopback_peer;
    // The heartbeats send through the pages: they end before the pages go, also on a failure.
    Page pp, jp;
    std::atomic<bool> beating{true};
    TaskGroup beats;
    // Declared last, so on an early return it is destroyed first and the flag is down before the
    // task group and the pages go.
    struct StopBeats {
      std::atomic<bool>& beating;
      ~StopBeats() { beating = false; }
    } stop_beats{beating};

    Link lp = provider.start("provide", "127.0.0.1:" + std::to_string(echo_port));
    ASSERT_TRUE(pp.open(lp.port, kOrigin, {std::string(kNativeSubprotocol), lp.token}));
    EXPECT_EQ(value_of(pp.read(), "ready"), "provide");
    beats.spawn([&] {
      // At most 120 beats, 500 ms apart, make about a minute, more than the exchange should need.
      for (int i = 0; i < 120 && beating && pp.send(tunnel_record("heartbeat", "")); ++i) {
        Context().wait_for(500ms);
      }
    });
    // The provider's run asks for the grant first; the invitation is the first record after the
    // yes.
    const std::string invitation = value_of(pp.read(), "invitation");
    ASSERT_FALSE(invitation.starts_with("<")) << invitation;

    Link lj = joiner.start("join", "127.0.0.1:" + std::to_string(listen_port));
    ASSERT_TRUE(jp.open(lj.port, kOrigin, {std::string(kNativeSubprotocol), lj.token}));
    EXPECT_EQ(value_of(jp.read(), "ready"), "join");
    beats.spawn([&] {
      for (int i = 0; i < 120 && beating && jp.send(tunnel_record("heartbeat", "")); ++i) {
        Context().wait_for(500ms);
      }
    });
    ASSERT_TRUE(jp.send(tunnel_record("invitation", invitation)));
    const std::string answer = value_of(jp.read(), "answer");
    ASSERT_FALSE(answer.starts_with("<")) << answer;
    ASSERT_TRUE(pp.send(tunnel_record("answer", answer)));
    EXPECT_EQ(value_of(jp.read(), "active"), "");
    EXPECT_EQ(value_of(pp.read(), "active"), "");

    // The bytes go from this client to the joiner's listener, through the tunnel to the provider
    // and on to the echo service, and back the same way.
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), listen_port));
    asio::write(client, asio::buffer(std::string_view("ping")));
    std::array<char, 4> back{};
    beast::error_code ec;
    asio::read(client, asio::buffer(back), ec);
    EXPECT_EQ(std::string_view(back.data(), back.size()), "ping") << ec.message();
    client.close();

    // Heartbeats end while both pages are still open, then the runs are canceled. Cancelling an
    // active tunnel counts as a normal end, so both runs must succeed.
    beating = false;
    beats.join();
    provider.cancel();
    joiner.cancel();
    EXPECT_TRUE(provider.wait());
    EXPECT_TRUE(joiner.wait());
    pp.ws.next_layer().close();
    jp.ws.next_layer().close();
  }
  // Closed before the join, after the client has gone, so nothing keeps the service task waiting.
  echo.close();
  service.join();
}

}  // namespace
}  // namespace cadrem::desktopcontrol
