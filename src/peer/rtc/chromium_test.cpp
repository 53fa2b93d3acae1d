// Interoperability with a browser: headless Chromium loads a page from the test's own loopback
// HTTP server, offers a data channel and exchanges messages with our engine, which answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "core/queue.h"
#include "peer/rtc/engine.h"
#include "peer/rtc/testing/test_util.h"

namespace cadrem::rtc {
namespace {

using namespace std::chrono_literals;
using testing::pattern;
// Bounds one wait, not the whole test; each pop, event and expect_log call gets its own 15
// seconds.
constexpr auto kBrowserWait = 15s;
constexpr const char* kChromium = "/usr/bin/chromium";
// 204800 bytes, the size the page's script sends and the "got 204800 bytes" log line names. The
// three must change together.
constexpr size_t kBig = 200 * 1024;

// The page: offers a channel "from-page", posts its whole offer to /offer and takes the answer
// from the response; reports what it sees to /log.
constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8"><script>
const log = (t) => fetch('/log', {method: 'POST', body: t});
function pattern(n, seed) {
  const a = new Uint8Array(n);
  for (let i = 0; i < n; i++) a[i] = (seed + i * 31 + (i >> 8)) & 255;
  return a;
}
function same(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
(async () => {
  try {
    const pc = new RTCPeerConnection({iceServers: []});
    pc.ondatachannel = (e) => {
      const c = e.channel;
      log(`channel ${c.label} ordered=${c.ordered} rexmit=${c.maxRetransmits}`);
      c.binaryType = 'arraybuffer';
      c.onmessage = (m) => log(`on ${c.label}: ${new TextDecoder().decode(m.data)}`);
    };
    const dc = pc.createDataChannel('from-page');
    dc.binaryType = 'arraybuffer';
    dc.onopen = () => {
      log('open');
      dc.send(new TextEncoder().encode('hello from the page'));
      dc.send(pattern(204800, 7));
    };
    dc.onmessage = (m) => {
      const a = new Uint8Array(m.data);
      if (a.length < 100) log('got ' + new TextDecoder().decode(a));
      else log(`got ${a.length} bytes ${same(a, pattern(a.length, 9)) ? 'intact' : 'corrupted'}`);
    };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((done) => {
      if (pc.iceGatheringState === 'complete') done();
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
    });
    const answer = await (await fetch('/offer', {method: 'POST', body: pc.localDescription.sdp})).text();
    await pc.setRemoteDescription({type: 'answer', sdp: answer});
  } catch (e) {
    log('error ' + e);
  }
})();
</script>)";

// One request per connection: enough for a page and its fetches.
class HttpServer {
 public:
  using Handler = std::function<std::string(const std::string& path, const std::string& body)>;
  // Binds to port 0, so the kernel picks a free port, which getsockname then reads back. If bind
  // or listen fails, no thread starts and port() stays 0, which the test checks before it launches
  // the browser.
  explicit HttpServer(Handler h) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since run() needs the listening socket.
    thread_ = std::thread([this] { run(); });
  }
  // The order matters. The flag is set first, then shutdown wakes a blocked accept, and join waits
  // for a request in progress. Only then is the descriptor closed, so its number cannot be reused
  // while the thread still accepts on it.
  ~HttpServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  // Serves one connection at a time. While the handler is busy with /offer, other requests from
  // the page wait in the listen backlog.
  void run() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // A connection that sends nothing would otherwise block the only serving thread; after 5
      // seconds recv fails and serve() gives up on it.
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      serve(c);
      close(c);
    }
  }
  // Reads the header up to the blank line, then as much body as Content-Length names, and answers
  // with what the handler returns. A read error, an early end or an oversized request drops the
  // connection without an answer.
  void serve(int c) {
    std::string req;
    char buf[65536];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, size_t(n));
      // Searches all the text so far, because the blank line may be split between two reads.
      head_end = req.find("\r\n\r\n");
      // The shift binds tighter than the comparison: the limit is 1048576 bytes.
      if (req.size() > 1 << 20) return;
    }
    size_t length = 0;
    std::istringstream head(req.substr(0, head_end));
    std::string method, path, line;
    head >> method >> path;
    // The first getline yields the rest of the request line. Header names are case-insensitive, so
    // each line is lower-cased before the comparison; "content-length:" is 15 characters, and
    // stoul skips the space after it.
    while (std::getline(head, line)) {
      for (auto& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
    }
    if (length > 1 << 20) return;
    // The last read may already have brought part of the body; the 4 skips the blank line's
    // "\r\n\r\n".
    std::string body = req.substr(head_end + 4);
    while (body.size() < length) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      body.append(buf, size_t(n));
    }
    std::string out = handler_(path, body);
    // The handler returns the single byte 1 for an unknown path. An empty string cannot serve for
    // that, as it is the normal 200 answer to /log.
    const bool found = out != "\x01";
    if (!found) out = "not found";
    std::string resp = std::string("HTTP/1.1 ") + (found ? "200 OK" : "404 Not Found") +
                       "\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n"
                       "Connection: close\r\nContent-Length: " +
                       std::to_string(out.size()) + "\r\n\r\n" + out;
    // send may take only part of a large answer, so the loop goes on from off. MSG_NOSIGNAL turns
    // a connection the browser has dropped into an error instead of a SIGPIPE that would end the
    // test process.
    for (size_t off = 0; off < resp.size();) {
      ssize_t n = send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Written by the destructor's thread and read by the serving thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Only the browser's loopback candidates are kept: test traffic stays on 127.0.0.1.
std::string loopback_candidates_only(const std::string& sdp) {
  std::istringstream in(sdp);
  std::string out, line;
  // getline removes only the "\n"; the "\r" of an SDP line stays in it, so adding "\n" restores
  // the original ending.
  while (std::getline(in, line)) {
    if (line.starts_with("a=candidate:") && line.find(" 127.0.0.1 ") == std::string::npos) continue;
    out += line + "\n";
  }
  return out;
}

// A headless browser as a child process with a profile directory of its own. The destructor ends
// the process and removes the directory, also when an assertion leaves the test early.
class Browser {
 public:
  // Returns whether the fork worked. If the exec fails, the result is still true and the failure
  // shows later, as a page that never logs.
  bool start(const std::string& url) {
    profile_ =
        std::filesystem::temp_directory_path() / ("cadrem-chromium-" + std::to_string(getpid()));
    // An earlier process with the same id may have left its profile behind.
    std::filesystem::remove_all(profile_);
    std::filesystem::create_directories(profile_);
    // Built before the fork: this process has other threads, and one of them may hold the heap's
    // lock at that moment, so the child must not allocate.
    const std::string profile = "--user-data-dir=" + profile_.string();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);                           // the browser's helpers go with it
      int null = open("/dev/null", O_WRONLY);  // it complains loudly about the missing D-Bus
      dup2(null, 1);
      dup2(null, 2);
      execl(kChromium, "chromium", "--headless", "--no-sandbox", "--disable-gpu",
            "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
            "--disable-background-networking", "--no-first-run", "--no-default-browser-check",
            "--disable-extensions", "--disable-component-update", "--disable-sync", profile.c_str(),
            url.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves out the exit handlers and stdio buffers copied
      // from the test process.
      _exit(127);
    }
    return pid_ > 0;
  }
  ~Browser() {
    if (pid_ > 0) {
      // The negative id signals the whole process group, helpers included. The second kill covers
      // a child that has not yet reached setpgid and so has no group of its own.
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      // Reaps the child, so no zombie stays and the browser's main process is gone before its
      // profile is removed.
      waitpid(pid_, nullptr, 0);
    }
    // With an error_code a failed removal does not throw, which in a destructor would end the
    // program.
    std::error_code ec;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ec);
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path profile_;
};

// A message with the label of the channel it came on, since the channels the page opens share one
// queue.
struct Received {
  std::string label;
  Message message;
};

// The page offers and the engine answers, through the test's HTTP server. One channel is opened
// from each side: "from-page" carries a short and a large message both ways, "from-engine" shows
// that label and parameters reach the browser. What the page saw comes back as /log lines, which
// the test thread waits for.
TEST(RtcChromium, BrowserChannelsBothWays) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  EngineConfig ec(real_steady_clock());
  ec.loopback_only = true;
  auto engine = make_engine(ec);
  ASSERT_TRUE(engine);
  auto made = (*engine)->create_peer_connection({});
  ASSERT_TRUE(made);
  std::shared_ptr<PeerConnection> pc = *made;

  // Shared with callbacks that may still be running as the test ends.
  struct State {
    Event gathered;
    Queue<std::string> log{256};
    Queue<Received> received{64};
    Queue<std::shared_ptr<DataChannel>> channels{8};
  };
  auto st = std::make_shared<State>();
  // The second callback sets the event the /offer handler waits on; the fifth takes the channels
  // the page opens.
  pc->set_callbacks({nullptr, [st] { st->gathered.set(); }, nullptr, nullptr,
                     [st](std::shared_ptr<DataChannel> ch) {
                       const std::string label = ch->label();
                       // Set before the channel is queued, so the reader is in place by the time
                       // the test thread gets the channel. It captures the label and not the
                       // channel, since a callback holding its own channel would keep it alive.
                       ch->set_callbacks({nullptr,
                                          [st, label](Message m) {
                                            st->received.try_push({label, std::move(m)});
                                          },
                                          nullptr, nullptr, nullptr});
                       st->channels.try_push(ch);
                     },
                     nullptr});
  DataChannelInit init;
  // Neither value is the browser's default, so the later "ordered=false rexmit=3" line shows that
  // they crossed the wire.
  init.ordered = false;
  init.max_retransmits = 3;
  // Created before the page's offer comes in, so the channel exists when the answer is made.
  auto ours = pc->create_data_channel("from-engine", init);
  ASSERT_TRUE(ours);
  auto ours_open = std::make_shared<Event>();
  (*ours)->set_callbacks({[ours_open] { ours_open->set(); }, nullptr, nullptr, nullptr, nullptr});

  std::mutex answer_mu;
  // Runs on the server's thread. http is declared after the variables it captures by reference, so
  // its destructor joins that thread before they are destroyed.
  HttpServer http([&](const std::string& path, const std::string& body) -> std::string {
    if (path == "/") return kPage;
    if (path == "/log") {
      st->log.try_push(body);
      return "";
    }
    if (path == "/offer") {
      std::lock_guard lock(answer_mu);
      // The offer has to be applied before an answer can be created.
      auto r = pc->set_remote_description({SdpType::kOffer, loopback_candidates_only(body)});
      if (!r) {
        st->log.try_push("engine refused the offer: " + r.error().text());
        return "";
      }
      auto answer = pc->create_answer();
      // The page gets the answer in a single response and no candidates afterwards, so gathering
      // must be complete before local_description() is read.
      if (!answer || !pc->set_local_description(*answer) || !st->gathered.wait_for(kBrowserWait))
        return "";
      return pc->local_description()->sdp;
    }
    // Covers requests the page's script does not make, such as a browser asking for an icon.
    return "\x01";
  });
  ASSERT_NE(http.port(), 0);
  // Declared after http, so the browser is killed before the server stops.
  Browser browser;
  ASSERT_TRUE(browser.start("http://127.0.0.1:" + std::to_string(http.port()) + "/"));

  // Waits for a log line from the page that starts with `prefix`.
  std::vector<std::string> seen;
  // The page's log posts are separate requests and can arrive in another order than the test asks
  // for them. Lines read while looking for a different prefix are kept in seen and searched first,
  // so an early "channel from-engine" is still found later.
  auto expect_log = [&](const std::string& prefix) {
    // One deadline for the whole call; unrelated lines do not extend it.
    const auto until = std::chrono::steady_clock::now() + kBrowserWait;
    for (const auto& s : seen)
      if (s.starts_with(prefix)) return true;
    while (std::chrono::steady_clock::now() < until) {
      auto line = st->log.pop_for(until - std::chrono::steady_clock::now());
      if (!line) break;
      seen.push_back(*line);
      // Nothing useful can follow these lines, so the call fails at once with their text and does
      // not use up its time.
      if (line->starts_with("error") || line->starts_with("engine refused")) {
        ADD_FAILURE() << *line;
        return false;
      }
      if (line->starts_with(prefix)) return true;
    }
    ADD_FAILURE() << "the page never logged \"" << prefix << "\"";
    return false;
  };

  // The page's channel: its two messages arrive whole, ours go back.
  ASSERT_TRUE(expect_log("open"));
  auto theirs = st->channels.pop_for(kBrowserWait);
  ASSERT_TRUE(theirs);
  EXPECT_EQ((*theirs)->label(), "from-page");
  EXPECT_TRUE((*theirs)->ordered());
  // The page's channel is ordered and the page sends on no other, so the greeting must come before
  // the large message.
  auto hello = st->received.pop_for(kBrowserWait);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->label, "from-page");
  EXPECT_EQ(cadrem::to_string(hello->message.data), "hello from the page");
  auto big = st->received.pop_for(kBrowserWait);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->message.data.size(), kBig);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two 200 KiB buffers.
  EXPECT_TRUE(big->message.data == pattern(kBig, 7)) << "the page's large message was altered";
  ASSERT_TRUE((*theirs)->send(to_bytes("hello from the engine")));
  // Seed 9 differs from the page's 7, so the page's own bytes sent back would be logged as
  // corrupted.
  ASSERT_TRUE((*theirs)->send(pattern(kBig, 9)));
  EXPECT_TRUE(expect_log("got hello from the engine"));
  EXPECT_TRUE(expect_log("got 204800 bytes intact"));

  // Ours, seen by the page with its label and parameters.
  ASSERT_TRUE(ours_open->wait_for(kBrowserWait));
  EXPECT_TRUE(expect_log("channel from-engine ordered=false rexmit=3"));
  ASSERT_TRUE((*ours)->send(to_bytes("on our own channel")));
  EXPECT_TRUE(expect_log("on from-engine: on our own channel"));
  // The pair in use must end on the loopback address, which confirms that the traffic stayed on
  // this machine.
  auto pair = pc->selected_candidate_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->remote.address, "127.0.0.1");

  (void)pc->close();
  // The connection and channels are released before the engine that made them.
  pc.reset();
  ours->reset();
  theirs->reset();
  engine->reset();
}

}  // namespace
}  // namespace cadrem::rtc
