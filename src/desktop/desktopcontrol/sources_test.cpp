// Capture sources, network services and profiles, QR images, port inspection and the video route
// of the service object. Tests that pass the startup gate run as an ordinary user under a private
// X server; those that listen on all addresses or scan every port also inside a network
// namespace of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "core/encoding.h"
#include "core/json.h"
#include "core/queue.h"
#include "core/random.h"
#include "desktop/desktopcontrol/network_methods.h"
#include "desktop/desktopcontrol/qr_methods.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/desktopcontrol/video_route.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktopconnection/snapshot.h"
#include "orchestration/desktoppairing/view.h"
#include "pairing/pairingcode/pairingcode.h"
#include "platform/display/testing/xvfb.h"
#include "platform/files/directory.h"
#include "platform/files/testing/home.h"
#include "platform/testing/netns.h"
#include "screen/screenvideo/testing/capture_display.h"
#include "screen/screenvideo/testing/payload_peers.h"
#include "terminal/sshterminal/account.h"
#include "terminal/sshterminal/testing/test_user.h"

namespace cadrem::desktopcontrol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- running inside a namespace of the test's own ----

constexpr const char* kInsideVariable = "CADREM_TEST_INSIDE_NETNS";

// As root: makes a loopback-only namespace and runs the calling test again inside it as the first
// test user; false then (the outcome is recorded here). True in that run.
bool run_here_in_namespace(std::string& skip) {
  // The child run started further down carries this variable in its environment, so the call
  // returns true there and the test body goes on. Without the check the child would try to build a
  // namespace and start itself again.
  if (std::getenv(kInsideVariable) != nullptr) return true;
  if (::geteuid() != 0) {
    skip = "network namespaces need root";
    return false;
  }
  // An empty user list is recorded as a failure while skip stays empty, so the calling macro
  // returns from a failed test instead of skipping it.
  auto users = sshterminal::testing::test_users();
  if (users.empty()) {
    ADD_FAILURE() << "as root this test runs as a user made by the CTest fixture terminal_users";
    return false;
  }
  // The namespace object is a local, so it lives until this function returns and therefore for the
  // whole of the child run below.
  platform::testing::Netns ns;
  if (!ns.unavailable().empty()) {
    skip = ns.unavailable();
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char exe[4096];
  // readlink writes no terminator and cuts off what does not fit. One byte is held back here so
  // that the NUL can be added at exe[len].
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) {
    ADD_FAILURE() << "cannot find the test binary";
    return false;
  }
  exe[len] = '\0';
  // The order of the wrappers matters: entering the namespace needs root, so runuser drops to the
  // test user only after that, and env sets the variable last, directly for the test binary. The
  // filter names exactly the running test.
  std::string command = "ip netns exec " + ns.name() + " /usr/sbin/runuser -u " + users[0].name +
                        " -- env " + kInsideVariable + "=1 '" + exe +
                        "' --gtest_filter=" + info->test_suite_name() + "." + info->name();
  auto r = sshterminal::testing::run_shell(command);
  EXPECT_EQ(r.status, 0) << r.output;
  // The exit status alone proves little, because a child that skipped its test also ends with 0.
  // The summary line shows that one test really ran and passed.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  // The parent returns false even after a good child run, so the test body is executed in the
  // child and not a second time here as root.
  return false;
}

// This is a macro because both GTEST_SKIP and the plain return have to leave the test body itself,
// which a helper function could not do. An empty reason means the child run or a recorded failure
// has already settled the outcome. It has to be the first statement of a test, before anything is
// set up in the wrong namespace.
#define IN_OWN_NAMESPACE_AS_ORDINARY_USER()                  \
  do {                                                       \
    std::string skip_reason;                                 \
    if (!run_here_in_namespace(skip_reason)) {               \
      if (!skip_reason.empty()) GTEST_SKIP() << skip_reason; \
      return;                                                \
    }                                                        \
  } while (0)

// ---- the service ----

struct SourcesFixture {
  // Declared before base, whose initializer calls home.path(); members are initialized in
  // declaration order.
  platform::testing::TempHome home;
  std::string base = home.path("Cadrem/Desktop");
  // Each dialog the service opens is appended here, so a test can check both what was asked for
  // and that nothing was asked.
  std::vector<FileDialog> dialogs;
  std::string chosen;  // what the dialogs answer; empty: cancelled
  std::unique_ptr<DesktopService> service;
  Canceler close_window;

  // With window false, on_startup is not called, so the service is left in the state it has before
  // a window exists.
  explicit SourcesFixture(bool window = true) {
    ServiceConfig c{real_steady_clock(), system_clock(), system_entropy()};
    c.base = base;
    c.values = service_values_from_environment();
    // The lambda keeps a pointer to this fixture, so the fixture must stay where it is and outlive
    // the service. Save and open share it: both record the request and answer with the current
    // value of chosen, read at the time of the call.
    auto dialog = [this](const Context&, const FileDialog& d) -> Result<std::string> {
      dialogs.push_back(d);
      return chosen;
    };
    c.save_file = dialog;
    c.open_file = dialog;
    auto s = DesktopService::create(std::move(c));
    // Fatal gtest assertions cannot be used in a constructor, so a service that cannot be created
    // ends the process.
    if (!s) std::abort();
    service = std::move(*s);
    if (window) {
      // The cancel function is kept so the destructor can end the application context handed to
      // on_startup, much as a closing window would.
      auto [app, cancel] = Context::with_cancel(Context::background());
      close_window = cancel;
      service->on_startup(app);
    }
  }
  // The window context is cancelled first, then the service is destroyed while dialogs and chosen,
  // which its callbacks use, still exist.
  ~SourcesFixture() {
    close_window();
    service.reset();
  }
  Result<std::string> call(std::string_view m, std::string_view args = "[]") {
    return service->call(m, args);
  }
  // Gives the error code of a call, or an empty string when it succeeds. A test that expects a
  // certain code therefore fails on success, while an EXPECT_NE against a code is also satisfied
  // by success.
  std::string code(std::string_view m, std::string_view args = "[]") {
    auto r = call(m, args);
    return r ? "" : r.error().code();
  }
  // For calls that should succeed. A failure is recorded without stopping the test, and "null" is
  // parsed in place of the reply, so the caller gets an empty value to go on with.
  json::Value value(std::string_view m, std::string_view args = "[]") {
    auto r = call(m, args);
    EXPECT_TRUE(r) << m << ": " << r.error().text();
    auto v = json::parse(r.value_or("null"));
    EXPECT_TRUE(v);
    return v.value_or(json::Value{});
  }
};

// Builds the argument list for a method that takes one string: ssh becomes ["ssh"]. The writer
// does the quoting, so text that is itself JSON can be passed.
std::string arg(std::string_view text) {
  json::Writer w;
  w.begin_array().string(text).end_array();
  return w.str();
}

// Names are compared exactly, including case, and the first match wins. A missing header and one
// with an empty value both give an empty string.
std::string header(const VideoReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// ---- gate ----

TEST(Gate, EveryGatedMethodRefusesBeforeAccess) {
  // The window is open but CompleteStartupAccess has not been called, so the gate is still shut
  // for all the calls below.
  SourcesFixture f;
  // Many of these arguments would be useless behind the gate, such as an empty picture or an empty
  // profile, which shows that the gate answers before they are looked at. InspectPortAvailability
  // gets a valid list because its candidates are examined earlier than the gate.
  for (auto [m, args] : std::vector<std::pair<std::string, std::string>>{
           {"CaptureSources", "[]"},
           {"CapturePreview", arg("primary")},
           {"SelectCaptureRegion", "[]"},
           {"RestoreCaptureWindow", arg("primary")},
           {"NetworkProfiles", "[]"},
           {"SaveNetworkProfile", "[\"{}\",false]"},
           {"NetworkServices", arg("ssh")},
           {"ReadPairingQR", "[]"},
           {"DecodePairingFrame", arg("data:image/jpeg;base64,")},
           {"JoinPairingFrames", "[[\"x\"]]"},
           {"InspectPorts", "[]"},
           {"CheckPortAvailability", "[8080]"},
           {"InspectPortConnectivity", arg("a")},
           {"InspectAllPortAvailability", arg("a")},
           {"InspectPortAvailability", "[\"a\",[8080]]"}}) {
    EXPECT_EQ(f.code(m, args), kAccessRequired) << m;
  }
  // The candidate list is checked before the gate; progress and cancel have none.
  std::string many = "[\"a\",[";
  // Produces the 65 candidates 1001 to 1065. Each is a valid port, so the refusal can come only
  // from the length of the list.
  for (int i = 1; i <= 65; ++i) many += (i > 1 ? "," : "") + std::to_string(1000 + i);
  EXPECT_EQ(f.code("InspectPortAvailability", many + "]]"), "INVALID_PORT_CANDIDATES");
  // An empty list is refused with the same code as one that is too long, while 0 and 65536, the
  // values just outside the port range, get the code for a bad candidate.
  EXPECT_EQ(f.code("InspectPortAvailability", "[\"a\",[]]"), "INVALID_PORT_CANDIDATES");
  EXPECT_EQ(f.code("InspectPortAvailability", "[\"a\",[0]]"), portcheck::kErrInvalidCandidate);
  EXPECT_EQ(f.code("InspectPortAvailability", "[\"a\",[65536]]"), portcheck::kErrInvalidCandidate);
  // An id under which no probe runs reads as progress 0, and cancelling such an id succeeds
  // without effect.
  EXPECT_EQ(f.value("PortScanProgress", arg("a")).text, "0");
  EXPECT_TRUE(f.call("CancelPortConnectivity", arg("a")));

  // The same form of request gets past the method and header checks once access is granted, so
  // this 403 comes from the gate. The missing resource policy header below sets it apart from the
  // later refusals, which do carry it.
  VideoReply v =
      serve_video(*f.service, {"GET", "/video/" + std::string(32, 'a'), "after=0", "", "2", ""});
  EXPECT_EQ(v.status, 403);
  EXPECT_EQ(v.body, "unavailable");
  EXPECT_EQ(header(v, "Cache-Control"), "no-store");
  EXPECT_EQ(header(v, "Cross-Origin-Resource-Policy"), "");
}

// ---- network services ----

portcheck::Port row(std::string protocol, std::string address, uint16_t port, bool listening = true,
                    uint32_t pid = 7) {
  portcheck::Port p;
  p.protocol = std::move(protocol);
  p.address = std::move(address);
  p.port = port;
  p.pid = pid;
  p.process = "sshd";
  p.listening = listening;
  return p;
}

// Feeds made-up port rows straight into the filter, so no sockets or privileges are needed.
// Wildcard addresses must come out as loopback ones, since a target has to be something one can
// connect to.
TEST(NetworkCandidates, AddressesTargetsAndOrder) {
  auto got = network_candidates({
      row("TCP", "0.0.0.0", 22), row("TCP", "::", 22),
      row("TCP", "127.0.0.1", 22),         // the same target as 0.0.0.0's: dropped
      row("TCP", "8.8.8.8", 53),           // public: not offered
      row("UDP", "127.0.0.1", 53),         // not TCP
      row("TCP", "127.0.0.1", 80, false),  // not listening
      row("TCP", "127.0.0.1", 0),          // no port
      row("TCP", "192.168.1.4", 8080, true, 0), row("TCP", "10.0.0.2", 8080),
      row("TCP", "fd00::5", 5432), row("TCP", "fe80::1", 5433),  // link-local: not offered
  });
  std::vector<std::string> targets;
  for (const auto& s : got) targets.push_back(s.target);
  // The result is ordered by port: 22, 22, 5432, 8080, 8080. Rows with the same port are ordered
  // too, as the two on 8080 come out in the reverse of their input order. IPv6 addresses get
  // brackets so the port can be told apart from the address.
  EXPECT_EQ(targets, (std::vector<std::string>{"127.0.0.1:22", "[::1]:22", "[fd00::5]:5432",
                                               "10.0.0.2:8080", "192.168.1.4:8080"}));
  EXPECT_EQ(got[0].process, "sshd");
  EXPECT_EQ(got[0].pid, 7u);
  EXPECT_EQ(got.back().pid, 0u);  // an owner we cannot see is still a candidate
}

// Accepts connections and greets each with `greeting` (nothing when empty), holding them open.
class Listener {
 public:
  Listener(const char* address, std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero from the initializer, so the kernel picks a free one at bind.
    // getsockname reads it back below, which lets several listeners run side by side without
    // agreed numbers.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts in the constructor body, when all members are constructed, including mu_
    // and held_, which are declared after task_. The socket is already listening, so a client can
    // connect before the thread first reaches accept.
    task_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // This is how the thread ends: the shutdown in stop() makes the waiting accept fail.
        if (c < 0) return;
        if (!greeting_.empty()) (void)!::write(c, greeting_.data(), greeting_.size());
        // Counted after the greeting was sent, so a test that sees the count rise knows that a
        // client is connected and has been served.
        ++accepted_;
        std::lock_guard lock(mu_);
        // Keeping the socket open matters for silent listeners: the client has to wait for a
        // greeting instead of seeing the connection end.
        held_.push_back(c);
      }
    });
  }
  ~Listener() { stop(); }
  // May be called by a test and again by the destructor; fd_ of -1 marks the work as done. The
  // order is fixed: shutdown wakes the thread, join waits for it, and only then is the descriptor
  // closed, so its number cannot be reused while accept still uses it. After the join held_ needs
  // no lock.
  void stop() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    task_.join();
    ::close(fd_);
    fd_ = -1;
    for (int c : held_) ::close(c);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  // Atomic because tests poll the count from their own thread while the accept thread raises it.
  std::atomic<int> accepted_{0};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string greeting_;
  std::thread task_;
  std::mutex mu_;
  std::vector<int> held_;
};

// Each item must have a "target" member, since the result of find is dereferenced without a check.
std::vector<std::string> targets_of(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& item : list.items) out.push_back(item.find("target")->text);
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(NetworkServices, SshListsOnlyGreetingServersAndTunnelEveryListener) {
  IN_OWN_NAMESPACE_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  SourcesFixture f;
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));

  // Four servers differ in their greeting: protocol 2.0, silence, 1.99, and 2000 characters
  // without a line end. Only the first may be listed as ssh, so the probe has to cope with a peer
  // that says nothing and with one that sends too much.
  Listener ssh("127.0.0.1", "SSH-2.0-test\r\n");
  // Listens on all addresses, yet must be offered below under its loopback target.
  Listener http("0.0.0.0", "");
  Listener old("127.0.0.1", "SSH-1.99-old\r\n");
  Listener chatty("127.0.0.1", std::string(2000, 'x'));
  const std::string ssh_target = "127.0.0.1:" + std::to_string(ssh.port());
  const std::string http_target = "127.0.0.1:" + std::to_string(http.port());

  auto listed = f.value("NetworkServices", arg("ssh"));
  EXPECT_EQ(targets_of(listed), std::vector<std::string>{ssh_target});
  ASSERT_EQ(listed.items.size(), 1u);
  EXPECT_EQ(listed.items[0].find("port")->text, std::to_string(ssh.port()));
  // The listeners belong to this very process, so the owner reported for the port has to be the
  // test itself.
  EXPECT_EQ(listed.items[0].find("pid")->text, std::to_string(::getpid()));

  // Tunnelling asks for no greeting, so the silent server appears here although the ssh list left
  // it out.
  auto tunnel = targets_of(f.value("NetworkServices", arg("tunnel")));
  EXPECT_TRUE(contains(tunnel, ssh_target));
  EXPECT_TRUE(contains(tunnel, http_target));
  EXPECT_FALSE(contains(tunnel, "0.0.0.0:" + std::to_string(http.port())));
  // The port is taken after the last colon, because a bracketed IPv6 target contains colons of its
  // own. Comparing numbers matters: as text, 8080 would sort before 9.
  EXPECT_TRUE(std::is_sorted(tunnel.begin(), tunnel.end(), [](const auto& a, const auto& b) {
    return std::stoi(a.substr(a.rfind(':') + 1)) < std::stoi(b.substr(b.rfind(':') + 1));
  }));
  EXPECT_EQ(f.code("NetworkServices", arg("collaboration")), kNetworkFeatureInvalid);

  // A provider's selection must name services offered now; a joiner's is not checked.
  const std::string selection = "network.v1:[\"" + http_target + "\"]";
  EXPECT_TRUE(
      validate_network_selection(f.service->network_context(), "tunnel", "provide", selection));
  // The same target is refused for ssh, since the silent server is not among the ssh services. The
  // selection is thus checked against the list of the feature named.
  EXPECT_EQ(validate_network_selection(f.service->network_context(), "ssh", "provide", selection)
                .error()
                .code(),
            kNetworkServiceChanged);
  // Closing the listener makes the selection that was accepted a moment ago out of date, which
  // shows that the services are looked up again for each check.
  http.stop();
  EXPECT_EQ(validate_network_selection(f.service->network_context(), "tunnel", "provide", selection)
                .error()
                .code(),
            kNetworkServiceChanged);
  EXPECT_TRUE(
      validate_network_selection(f.service->network_context(), "tunnel", "join", selection));
  // Text with a prefix other than the network one is let through here, even though it names no
  // target.
  EXPECT_TRUE(validate_network_selection(f.service->network_context(), "tunnel", "provide",
                                         "terminal.v1:{}"));
  EXPECT_FALSE(validate_network_selection(f.service->network_context(), "tunnel", "provide",
                                          "network.v1:[\"8.8.8.8:53\"]"));
}

TEST(NetworkProfiles, SavedInTheBaseFolder) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  SourcesFixture f;
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));
  EXPECT_TRUE(f.value("NetworkProfiles").items.empty());
  const std::string profile =
      R"({"name":" db ","feature":"tunnel","role":"provide","targets":["127.0.0.1:5432"],"ports":[15432]})";
  // arg() gives a complete array, so its outer brackets are cut off to leave just the quoted
  // string, and the flag is appended: ["{...}",false]. False saves the profile and true removes
  // it; either way the reply is the list that results.
  auto saved = f.value("SaveNetworkProfile",
                       "[" + arg(profile).substr(1, arg(profile).size() - 2) + ",false]");
  ASSERT_EQ(saved.items.size(), 1u);
  // The profile was sent without an id, so the 32 characters come from the service. The id is
  // needed for the removal at the end.
  const std::string id = saved.items[0].find("id")->text;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(saved.items[0].find("ports")->items[0].text, "15432");
  EXPECT_TRUE(fs::exists(f.base + "/network-profiles.json"));
  EXPECT_EQ(f.value("NetworkProfiles").items.size(), 1u);
  // The profile text stops in the middle of an object, so it cannot be parsed and nothing is
  // saved.
  EXPECT_FALSE(f.call("SaveNetworkProfile", "[\"{\\\"name\\\":\",false]"));
  // A well-formed id that belongs to no saved profile: removing it is an error, not a silent
  // success.
  EXPECT_EQ(f.code("SaveNetworkProfile", "[\"{\\\"id\\\":\\\"" + std::string(32, 'a') +
                                             "\\\",\\\"name\\\":\\\"x\\\",\\\"feature\\\":"
                                             "\\\"ssh\\\",\\\"role\\\":\\\"join\\\"}\",true]"),
            "NETWORK_PROFILE_MISSING");
  // For a removal the id alone is enough; the other fields can be left out.
  auto removed = f.value("SaveNetworkProfile", "[\"{\\\"id\\\":\\\"" + id + "\\\"}\",true]");
  EXPECT_TRUE(removed.items.empty());
}

// ---- capture sources ----

// The width and height of a baseline or progressive JPEG.
std::pair<int, int> jpeg_size(const Bytes& j) {
  // Starts behind the two-byte start marker and hops from segment to segment. The bound keeps j[i
  // + 8], the last byte read for a frame header, inside the data.
  for (size_t i = 2; i + 9 < j.size();) {
    if (j[i] != 0xFF) return {0, 0};
    uint8_t marker = j[i + 1];
    // Segment lengths are big-endian and count their own two bytes but not the marker, which is
    // why the step below adds 2 more.
    size_t len = j[i + 2] * 256 + j[i + 3];
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      // In a frame header the length is followed by one byte of sample precision, then height,
      // then width. Height is thus at offset 5 and width at 7, and the pair is returned with width
      // first. Bytes 03 84, for example, give 3 * 256 + 132 = 900.
      return {j[i + 7] * 256 + j[i + 8], j[i + 5] * 256 + j[i + 6]};
    }
    i += 2 + len;
  }
  // Reached when no frame header was found; the zero width makes the callers' checks fail.
  return {0, 0};
}

TEST(Capture, SourcesPreviewsAndWindowRestore) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start(2000, 1000);
  ASSERT_TRUE(x) << x.error().text();
  platform::testing::WindowSpec spec;
  spec.title = "picker test";
  auto window = platform::testing::TestWindow::create(spec);
  ASSERT_TRUE(window) << window.error().text();
  // Waits for the window to be drawn, so that the later capture has something to picture.
  ASSERT_TRUE((*window)->wait_painted(1));
  // The client list is normally kept by a window manager. The test writes it itself so that its
  // window is found as an ordinary one.
  ASSERT_TRUE(platform::testing::set_client_list({(*window)->id()}));
  SourcesFixture f;
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));

  auto sources = f.value("CaptureSources");
  // Points into sources.items, so sources has to stay alive and unchanged as long as ours is used.
  const json::Value* ours = nullptr;
  for (const auto& s : sources.items) {
    if (s.find("title")->text == "picker test") ours = &s;
  }
  ASSERT_NE(ours, nullptr);
  EXPECT_TRUE(ours->find("id")->text.starts_with("window:"));
  EXPECT_FALSE(ours->find("minimized")->boolean);

  struct Case {
    std::string source;
    int64_t width, height;  // of the source
    int max_width, max_height;
  };
  // The desktop of 2000 by 1000 exceeds the 1280 limit and must be scaled down; keeping its shape,
  // it would be 1280 by 640. The small region has its own size as the limit, so it must not be
  // enlarged. Bounds report the size of the source in both cases, not that of the picture.
  for (const Case& c :
       {Case{"desktop", 2000, 1000, 1280, 900}, Case{"region:10:20:64:48", 64, 48, 64, 48}}) {
    auto p = f.value("CapturePreview", arg(c.source));
    const std::string image = p.find("image")->text;
    ASSERT_TRUE(image.starts_with("data:image/jpeg;base64,")) << c.source;
    // 23 is the length of the data URL prefix checked just above; the rest is plain base64.
    auto jpeg = base64_decode(std::string_view(image).substr(23));
    ASSERT_TRUE(jpeg) << c.source;
    auto [w, h] = jpeg_size(*jpeg);
    EXPECT_GT(w, 0) << c.source;
    EXPECT_LE(w, c.max_width) << c.source;
    EXPECT_LE(h, c.max_height) << c.source;
    EXPECT_EQ(p.find("bounds")->find("width")->text, std::to_string(c.width));
    EXPECT_EQ(p.find("bounds")->find("height")->text, std::to_string(c.height));
  }
  // A window is pictured through the capture module.
  auto shot = f.value("CapturePreview", arg(ours->find("id")->text));
  ASSERT_TRUE(shot.find("image")->text.starts_with("data:image/jpeg;base64,"));
  auto window_jpeg = base64_decode(std::string_view(shot.find("image")->text).substr(23));
  ASSERT_TRUE(window_jpeg);
  auto [ww, wh] = jpeg_size(*window_jpeg);
  EXPECT_GT(ww, 0);
  EXPECT_LE(wh, 900);
  // The window spec set only a title, so 200 by 150 is the size a test window has by default.
  EXPECT_EQ(shot.find("bounds")->find("width")->text, "200");
  EXPECT_EQ(shot.find("bounds")->find("height")->text, "150");
  // Text that is no source at all and a well-formed id of a window that does not exist get
  // different codes.
  EXPECT_EQ(f.code("CapturePreview", arg("nonsense")), "SCREEN_SOURCE_INVALID");
  EXPECT_EQ(f.code("CapturePreview", arg("window:fffffff:1")), "SCREEN_WINDOW_GONE");
  // A screen is a source but not a window, so there is nothing to restore and the source itself is
  // called invalid.
  EXPECT_EQ(f.code("RestoreCaptureWindow", arg("primary")), "SCREEN_SOURCE_INVALID");
  EXPECT_EQ(f.code("RestoreCaptureWindow", arg("window:fffffff:1")), "SCREEN_WINDOW_GONE");
  EXPECT_TRUE(f.call("RestoreCaptureWindow", arg(ours->find("id")->text)));
}

// ---- QR images ----

uint32_t crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// PNG stores its numbers with the highest byte first: 9000 is 0x2328 and becomes 00 00 23 28.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A PNG that claims to be 9,000 × 10 pixels and whose pixel data is garbage: only a decoder
// that reads pixels before checking the size would notice the garbage.
std::string wide_png() {
  // The header data is 13 bytes: two 4-byte sizes and five bytes of format, here 8 bits per sample
  // in RGB. The explicit length of 5 is needed because the literal contains zero bytes, at which a
  // plain conversion would stop.
  std::string ihdr = "IHDR" + be32(9000) + be32(10) + std::string("\x08\x02\x00\x00\x00", 5);
  std::string idat = "IDAT" + std::string(64, '\x5a');
  // Each checksum covers the chunk type and data but not the length, which is why ihdr and idat
  // begin with their type. The checksums are correct, so a decoder has no reason to refuse the
  // file before it looks at the dimensions.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32(ihdr)) + be32(64) +
         idat + be32(crc32(idat)) + be32(0) + "IEND" + be32(crc32("IEND"));
}

std::string link_of(size_t size) {
  std::string link = "https://cadrem.invalid/join#";
  while (link.size() < size) link += "0123456789abcdef";
  // The loop overshoots by up to 15 characters and this cuts the link to the exact size, which the
  // tests at a size limit depend on.
  link.resize(size);
  return link;
}

// The texts a scanner reads from the codes of `value`.
std::vector<std::string> scanned(const std::string& value) {
  std::vector<std::string> texts;
  auto frames = pairingcode::encode_frames(value);
  if (!frames) return texts;
  for (const auto& url : *frames) {
    auto png = base64_decode(std::string_view(url).substr(pairingcode::kDataUrlPrefix.size()));
    auto text = png ? pairingcode::decode_frame(*png) : fail("no png");
    // A frame that cannot be read becomes an empty text, so the number of texts still equals the
    // number of frames and the fault shows up when they are joined.
    texts.push_back(text.value_or(""));
  }
  return texts;
}

TEST(Qr, CameraFramesScannedTextsAndPictureFiles) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  SourcesFixture f;
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));

  const std::string jpeg = "data:image/jpeg;base64,";
  // A data URL of another picture type is refused with the size code, not with a decoding one.
  EXPECT_EQ(f.code("DecodePairingFrame", arg("data:image/png;base64,iVBORw0KGgo=")),
            pairingcode::kImageSize);
  // The limit of 3,145,728 characters, 3 * 1024 * 1024, applies to the whole data URL, so the
  // prefix is subtracted from the padding. One character more is refused for its size; at the
  // limit itself the text must get past that check.
  EXPECT_EQ(f.code("DecodePairingFrame", arg(jpeg + std::string(3'145'729 - jpeg.size(), 'A'))),
            pairingcode::kImageSize);
  EXPECT_NE(f.code("DecodePairingFrame", arg(jpeg + std::string(3'145'728 - jpeg.size(), 'A'))),
            pairingcode::kImageSize);
  // The prefix is right but the rest is not base64, which counts as a failure to decode.
  EXPECT_EQ(f.code("DecodePairingFrame", arg(jpeg + "!!!!")), pairingcode::kImageDecodeFailed);

  // Frames of a long link, scanned in any order and with a repeat, join back.
  const std::string link = link_of(3000);
  auto texts = scanned(link);
  ASSERT_EQ(texts.size(), 3u);
  std::reverse(texts.begin(), texts.end());
  // After the reversal the order is 3, 2, 1, and the repeat of the front text makes it 3, 2, 1, 3.
  texts.push_back(texts.front());
  json::Writer w;
  // Two arrays are opened: the outer one is the argument list, the inner one its single argument,
  // the list of texts.
  w.begin_array().begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array().end_array();
  EXPECT_EQ(f.value("JoinPairingFrames", w.str()).text, link);
  EXPECT_EQ(f.code("JoinPairingFrames", "[[\"" + texts[0] + "\"]]"),
            pairingcode::kFramesIncomplete);

  // Picture files through the open dialog.
  EXPECT_EQ(f.value("ReadPairingQR").text, "");  // cancelled
  ASSERT_EQ(f.dialogs.size(), 1u);
  EXPECT_EQ(f.dialogs[0].title, "Cadrem — QR");
  EXPECT_EQ(f.dialogs[0].filter_pattern, "*.png;*.jpg;*.jpeg;*.zip");
  auto bundle = pairingcode::bundle(link);
  ASSERT_TRUE(bundle);
  struct Case {
    std::string name;
    std::string contents;
    std::string code;  // empty: the link is read
  };
  // The wide picture must be refused by its dimensions rather than by its broken pixels, and the
  // large one, a single byte over the limit, by its size before its contents matter.
  for (const Case& c : {Case{"codes.zip", std::string(bundle->begin(), bundle->end()), ""},
                        Case{"wide.png", wide_png(), std::string(pairingcode::kImageDimensions)},
                        Case{"large.png", std::string(pairingcode::kMaxImageData + 1, 'x'),
                             std::string(pairingcode::kImageSize)}}) {
    f.chosen = f.home.path(c.name);
    platform::testing::write_text(f.chosen, c.contents);
    auto r = f.call("ReadPairingQR");
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      // The reply is a JSON string, so it is parsed before it is compared with the link.
      EXPECT_EQ(json::parse(*r)->text, link) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code(), c.code) << c.name;
    }
  }
  // A file of exactly the limit is handed to the decoder.
  f.chosen = f.home.path("limit.png");
  platform::testing::write_text(f.chosen, std::string(pairingcode::kMaxImageData, 'x'));
  EXPECT_NE(f.code("ReadPairingQR"), pairingcode::kImageSize);
  // A pipe is refused instead of read until a writer comes.
  f.chosen = f.home.path("pipe.png");
  ASSERT_EQ(::mkfifo(f.chosen.c_str(), 0600), 0);
  EXPECT_EQ(f.code("ReadPairingQR"), platform::kNotRegular);
}

TEST(Qr, WithoutTheWindowDialogsAreUnavailable) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  SourcesFixture f(false);
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));
  EXPECT_EQ(f.code("ReadPairingQR"), kWindowUnavailable);
  EXPECT_EQ(f.code("SavePairingQR", arg(std::string(32, 'a'))), kWindowUnavailable);
  EXPECT_EQ(save_invitation_qr(*f.service, f.service->config(), "x").error().code(),
            kWindowUnavailable);
  // No dialog was recorded, so the calls were refused before the file callbacks were reached.
  EXPECT_TRUE(f.dialogs.empty());
}

TEST(Qr, SavedFilesAreNewOwnerOnlyAndReadBack) {
  // Startup access is not granted here, and no display is needed: save_invitation_qr is called
  // directly instead of through the gated methods.
  SourcesFixture f;
  // 1600 characters is the longest link here that is saved as a single PNG; one character more
  // leads to a ZIP of several codes.
  const std::string short_link = link_of(1600), long_link = link_of(1601);
  // Cancelled: nothing written, no error.
  EXPECT_TRUE(save_invitation_qr(*f.service, f.service->config(), short_link));
  ASSERT_EQ(f.dialogs.size(), 1u);
  EXPECT_EQ(f.dialogs[0].default_name, "cadrem-invitation.png");
  EXPECT_EQ(f.dialogs[0].filter_pattern, "*.png");
  EXPECT_EQ(f.dialogs[0].filter_name, "QR");
  // The home folder being empty shows that neither the cancelled save nor the creation of the
  // service left a file behind.
  EXPECT_TRUE(fs::is_empty(f.home.root()));

  for (const auto& [link, name, pattern] :
       {std::tuple{short_link, "cadrem-invitation.png", "*.png"},
        std::tuple{long_link, "cadrem-qr.zip", "*.zip"}}) {
    f.chosen = f.home.path(name);
    ASSERT_TRUE(save_invitation_qr(*f.service, f.service->config(), link)) << name;
    EXPECT_EQ(f.dialogs.back().default_name, name);
    EXPECT_EQ(f.dialogs.back().filter_pattern, pattern);
    EXPECT_EQ(platform::testing::mode_of(f.chosen), 0600u) << name;
    std::string data = platform::testing::read_text(f.chosen);
    // Both formats are recognised by their first four bytes. pattern is a plain character pointer,
    // so one side is made a std::string to compare text instead of addresses.
    EXPECT_EQ(data.substr(0, 4), pattern == std::string("*.png") ? "\x89PNG" : "PK\x03\x04");
    auto back = pairingcode::decode(as_bytes(data));
    ASSERT_TRUE(back) << name << ": " << back.error().text();
    EXPECT_EQ(*back, link);
    // Never over an existing file.
    auto again = save_invitation_qr(*f.service, f.service->config(), short_link);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), platform::kExists);
    EXPECT_EQ(platform::testing::read_text(f.chosen), data);
  }

  // A write that fails part-way leaves no half file under the chosen name.
  f.chosen = f.home.path("short.png");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the file size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored the write fails with an error that the code under test can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be set
  // again without privileges. At 100 bytes the picture is cut off part-way.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut = save_invitation_qr(*f.service, f.service->config(), short_link);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are put back before the result is examined, so a failed check cannot leave
  // them in force for later tests.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code(), platform::kFileIo);
  EXPECT_FALSE(fs::exists(f.chosen));
}

TEST(Qr, TheInvitationOfAConnectionAndOfItsPairing) {
  desktopconnection::Snapshot c;
  c.invitation = "invitation";
  c.answer = "answer";
  desktoppairing::Snapshot p;
  p.connection = c;
  p.pairing.link = "link";
  desktoppairing::Snapshot unlinked = p;
  unlinked.pairing.link.clear();
  desktopconnection::Snapshot bare = c;
  bare.invitation.clear();
  struct Case {
    desktopconnection::Snapshot connection;
    std::optional<desktoppairing::Snapshot> pairing;
    std::string text;
  };
  // Without a pairing the invitation comes first and the answer is used when it is empty. With a
  // pairing its link decides, and if that is empty the answer is used, even though the connection
  // still has an invitation.
  for (const Case& k : std::vector<Case>{{c, std::nullopt, "invitation"},
                                         {c, p, "link"},
                                         {c, unlinked, "answer"},
                                         {bare, std::nullopt, "answer"}}) {
    auto text = invitation_from(k.connection, k.pairing);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, k.text);
  }
}

// ---- the video route ----

TEST(Video, SequenceOfTheQuery) {
  struct Case {
    std::string query;
    std::optional<uint32_t> after;
  };
  // The value is decimal and must fit 32 bits, so 4294967295 passes and one more does not; leading
  // zeros are allowed, signs are not. Names and values are percent-decoded first: %61 is a and %39
  // is 9. The first "after" decides, so 1x is not rescued by the 2 behind it, but a pair with a
  // broken escape is passed over and the next one counts.
  for (const Case& c : std::vector<Case>{{"after=0", 0u},
                                         {"after=4294967295", 4294967295u},
                                         {"after=007", 7u},
                                         {"x=1&after=5&after=6", 5u},
                                         {"%61fter=%39", 9u},
                                         {"after=4294967296", std::nullopt},
                                         {"after=-1", std::nullopt},
                                         {"after=+1", std::nullopt},
                                         {"after=", std::nullopt},
                                         {"after", std::nullopt},
                                         {"after=1x&after=2", std::nullopt},
                                         {"after=%zz&after=3", 3u},
                                         {"", std::nullopt},
                                         {"later=1", std::nullopt}}) {
    EXPECT_EQ(video_sequence(c.query), c.after) << c.query;
  }
}

TEST(Video, RequestChecksAndTheirStatuses) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  SourcesFixture f;
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));
  // 32 lowercase hex digits, the accepted form of an id. The cases below vary it by capital
  // letters, a missing digit and an extra path part.
  const std::string id(32, 'e');
  struct Case {
    VideoRequest request;
    int status;
    std::string body;
  };
  // The rows follow the order of the checks: method and headers give 403, the path 404, the
  // sequence 400, and the lookup of the connection 404 again. An absent fetch site and
  // "same-origin" pass, while "cross-site" and "none" are refused.
  for (const Case& c : std::vector<Case>{
           {{"POST", "/video/" + id, "after=0", "", "2", ""}, 403, "unavailable"},
           {{"GET", "/video/" + id, "after=0", "", "", ""}, 403, "unavailable"},
           {{"GET", "/video/" + id, "after=0", "", "1", ""}, 403, "unavailable"},
           {{"GET", "/video/" + id, "after=0", "", "2", "cross-site"}, 403, "unavailable"},
           {{"GET", "/video/" + id, "after=0", "", "2", "none"}, 403, "unavailable"},
           {{"GET", "/video/" + std::string(32, 'E'), "after=0", "", "2", ""},
            404,
            "404 page not found"},
           {{"GET", "/video/" + id.substr(1), "after=0", "", "2", ""}, 404, "404 page not found"},
           {{"GET", "/video/" + id + "/x", "after=0", "", "2", ""}, 404, "404 page not found"},
           {{"GET", "/video/" + id, "", "", "2", "same-origin"}, 400, "invalid sequence"},
           {{"GET", "/video/" + id, "after=x", "", "2", ""}, 400, "invalid sequence"},
           // No connection manager yet: the connection is unknown.
           {{"GET", "/video/" + id, "after=0", "", "2", "same-origin"},
            404,
            "404 page not found"}}) {
    VideoReply r = serve_video(*f.service, c.request);
    const std::string what = c.request.method + " " + c.request.path + "?" + c.request.query;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.body, c.body) << what;
    EXPECT_EQ(header(r, "Cache-Control"), "no-store") << what;
    // Unlike the refusal at the gate, these replies carry the resource policy, whatever their
    // status.
    EXPECT_EQ(header(r, "Cross-Origin-Resource-Policy"), "same-origin") << what;
  }
}

TEST(Video, RecordsOfTheConnectionManager) {
  auto x = platform::testing::Xvfb::start(320, 240);
  ASSERT_TRUE(x) << x.error().text();
  auto manager = desktopconnection::Manager::new_with_custody(
      Context(), nullptr,
      desktopconnection::Environment{real_steady_clock(), system_entropy(), system_clock(),
                                     nullptr});
  // A manager that does not exist yet and one that does not know the id must look the same to the
  // client.
  EXPECT_EQ(video_record(nullptr, std::string(32, 'a'), 0).status, 404);
  EXPECT_EQ(video_record(manager.get(), std::string(32, 'a'), 0).status, 404);
  auto started = manager->start(
      "screen", "provide",
      R"(screen.v2:{"source":"region:0:0:64:64","options":{"compression":"direct","fps":30}})");
  ASSERT_TRUE(started) << started.error().text();
  VideoReply waiting = video_record(manager.get(), started->id, 0);
  // The connection is known now, so the answer changes from 404 to 410: there is a connection but
  // no running video to read from.
  EXPECT_EQ(waiting.status, 410);  // not active before its peer approves
  EXPECT_EQ(waiting.body, "");
  EXPECT_TRUE(manager->stop(started->id));
  manager->close();
}

// Both sides of a screen connection on loopback peers: the joiner's records once it is active.
class ActiveScreen : public screenvideo::testing::CaptureDisplayTest {
 protected:
  using Manager = desktopconnection::Manager;
  static std::shared_ptr<Manager> manager() {
    return Manager::new_with_custody(
        Context(), nullptr,
        desktopconnection::Environment{real_steady_clock(), system_entropy(), system_clock(),
                                       nullptr});
  }
  // Polls up to 3000 times with 20 ms between, so it gives up after about a minute. The event is
  // not set by anyone; waiting on it serves as a sleep.
  static bool reaches(Manager& m, const std::string& id, desktopconnection::Phase phase) {
    Event never;
    for (int i = 0; i < 3000; ++i) {
      auto s = m.state(id);
      if (s && s->phase == phase) return true;
      (void)never.wait_for(20ms);
    }
    return false;
  }
  screenvideo::testing::PayloadPeers peers_;
};

TEST_F(ActiveScreen, RecordsNothingNewAndTheEnd) {
  // The helper reports trouble through fatal assertions, which leave only the helper itself. The
  // wrapper makes them end this test too.
  ASSERT_NO_FATAL_FAILURE(peers_.connect(ctx_));
  auto provider = manager(), joiner = manager();
  auto p = provider->start(
      "screen", "provide",
      R"(screen.v2:{"source":"region:0:0:64:64","options":{"compression":"direct","fps":30}})");
  auto j = joiner->start("screen", "join", "");
  ASSERT_TRUE(p && j);
  // run_screen lasts as long as the connection, so each side runs on a thread of its own while the
  // test drives both from here.
  auto prun = std::async(std::launch::async, [&] {
    return provider->run_screen(ctx_, p->id, peers_.provider, nullptr);
  });
  auto jrun = std::async(std::launch::async,
                         [&] { return joiner->run_screen(ctx_, j->id, peers_.viewer, nullptr); });
  using desktopconnection::Phase;
  // Both sides have to be waiting for approval before either is approved below.
  ASSERT_TRUE(reaches(*provider, p->id, Phase::kApproval));
  ASSERT_TRUE(reaches(*joiner, j->id, Phase::kApproval));
  ASSERT_TRUE(provider->input(p->id, "approve", ""));
  ASSERT_TRUE(joiner->approve_saved_connection(j->id));
  ASSERT_TRUE(reaches(*joiner, j->id, Phase::kActive));

  Event never;
  VideoReply record;
  // An active connection may not have a picture yet, so the record is asked for again for up to 10
  // seconds, 500 times 20 ms.
  for (int i = 0; i < 500 && record.status != 200; ++i) {
    record = video_record(joiner.get(), j->id, 0);
    if (record.status != 200) (void)never.wait_for(20ms);
  }
  ASSERT_EQ(record.status, 200);
  EXPECT_EQ(record.content_type, "application/octet-stream");
  EXPECT_EQ(record.body.substr(0, 4), "CVF2");
  // No sequence number can be higher than the largest 32-bit value, so nothing is newer and the
  // reply is 204 with an empty body.
  VideoReply none = video_record(joiner.get(), j->id, 4294967295u);
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");

  // Stopping the provider has to end both runs, the joiner's through the connection. The waits are
  // bounded so a run that hangs shows up as a failed check.
  EXPECT_TRUE(provider->stop(p->id));
  ASSERT_EQ(jrun.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(prun.wait_for(10s), std::future_status::ready);
  (void)jrun.get();  // how each side ended is the connection tests' concern
  (void)prun.get();
  // A stopped connection is still known to its manager, so it answers 410 and not 404.
  EXPECT_EQ(video_record(provider.get(), p->id, 0).status, 410);
  joiner->close();
  provider->close();
  peers_.close();
}

// ---- port inspection ----

TEST(Ports, ChecksAFullScanItsProgressAndItsCancellation) {
  IN_OWN_NAMESPACE_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  SourcesFixture f;
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));
  Listener listening("127.0.0.1", "");
  const std::string port = std::to_string(listening.port());

  // The two ids lie outside the allowed length: an empty one and one of 129 characters.
  for (const std::string& id : {std::string(), std::string(129, 'a')}) {
    for (const char* m : {"InspectAllPortAvailability", "InspectPortConnectivity"}) {
      EXPECT_EQ(f.code(m, arg(id)), "INVALID_PORT_CHECK_ID") << m << " " << id.size();
    }
  }
  EXPECT_EQ(f.code("CheckPortAvailability", "[0]"), portcheck::kErrInvalidCandidate);
  EXPECT_EQ(f.code("CheckPortAvailability", "[65536]"), portcheck::kErrInvalidCandidate);
  auto one = f.value("CheckPortAvailability", "[" + port + "]");
  EXPECT_EQ(one.find("status")->text, "occupied");
  EXPECT_EQ(one.find("address")->text, "127.0.0.1");
  auto some = f.value("InspectPortAvailability", "[\"c\",[" + port + "," + port + "]]");
  // The same port was asked for twice and must be reported once.
  ASSERT_EQ(some.find("availability")->items.size(), 1u);
  EXPECT_EQ(f.value("PortScanProgress", arg("c")).text, "0");  // ended: the record is clear

  auto connectivity = f.value("InspectPortConnectivity", arg("p"));
  bool observed = false;
  for (const auto& o : connectivity.find("observations")->items) {
    if (o.find("port")->find("port")->text == port) {
      observed = true;
      EXPECT_EQ(o.find("result")->find("status")->text, "reachable");
    }
  }
  EXPECT_TRUE(observed);

  // A full scan under id B, watched while it runs.
  auto scan = std::async(std::launch::async,
                         [&] { return f.call("InspectAllPortAvailability", arg("B")); });
  std::vector<int64_t> seen;
  // The 1 ms wait is both the test for the end and the pause between two polls.
  while (scan.wait_for(1ms) != std::future_status::ready) {
    // Zero before the scan registers and once it has cleared its record.
    int64_t p = std::stoll(f.value("PortScanProgress", arg("B")).text);
    // Zeros and repeats are left out, so seen holds just the changes of the counter, which can
    // then be checked for order and step.
    if (p != 0 && (seen.empty() || seen.back() != p)) seen.push_back(p);
    EXPECT_EQ(f.value("PortScanProgress", arg("A")).text, "0");
    // Cancelling another id must not disturb scan B; the count of 65535 decided ports further down
    // confirms that it ran to its end.
    EXPECT_TRUE(f.call("CancelPortConnectivity", arg("A")));  // not running: nothing
  }
  auto done = scan.get();
  ASSERT_TRUE(done) << done.error().text();
  auto report = json::parse(*done);
  ASSERT_TRUE(report);
  const auto& rows = report->find("availability")->items;
  ASSERT_EQ(rows.size(), 65535u);
  int64_t decided = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Row i belongs to port i + 1, so the rows cover 1 to 65535 in order. A fatal check is used
    // because one shift would otherwise report thousands of failures.
    ASSERT_EQ(rows[i].find("port")->text, std::to_string(i + 1));
    const std::string& status = rows[i].find("status")->text;
    if (status != "unverified") ++decided;
    if (rows[i].find("port")->text == port) {
      EXPECT_EQ(status, "occupied");
    }
  }
  EXPECT_EQ(decided, 65535);
  // Progress may not go backwards while the scan runs.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  ASSERT_FALSE(seen.empty());
  // The counter is published in steps of 128, plus the final total: 511 * 128 is 65408, and the
  // last 127 ports make it 65535.
  for (int64_t p : seen) EXPECT_TRUE(p % 128 == 0 || p == decided) << p;
  EXPECT_EQ(f.value("PortScanProgress", arg("B")).text, "0");

  // Starting another probe cancels the running one, which still answers with its rows.
  auto first = std::async(std::launch::async,
                          [&] { return f.call("InspectAllPortAvailability", arg("A")); });
  // Waits until scan A shows progress, so that the second probe meets one that is registered and
  // running. The check of the future ends the loop if A should finish or fail first.
  while (first.wait_for(1ms) != std::future_status::ready &&
         f.value("PortScanProgress", arg("A")).text == "0") {
  }
  auto second = f.value("InspectPortAvailability", "[\"B\",[" + port + "]]");
  EXPECT_EQ(second.find("availability")->items[0].find("status")->text, "occupied");
  auto cancelled = first.get();
  // A cancelled scan is a success with partial results, not an error: it still has a row for each
  // port, and those it did not get to are "unverified".
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  auto partial = json::parse(*cancelled);
  const auto& partial_rows = partial->find("availability")->items;
  ASSERT_EQ(partial_rows.size(), 65535u);
  EXPECT_EQ(partial_rows.back().find("status")->text, "unverified");
  EXPECT_EQ(partial_rows.back().find("address")->text, "127.0.0.1");

  // A probe started again under the same id keeps its record when the first one ends: its
  // progress shows and a cancel reaches it. The first is held in its greeting wait by a
  // listener that never speaks.
  Listener silent("127.0.0.1", "");
  auto once =
      std::async(std::launch::async, [&] { return f.call("InspectPortConnectivity", arg("X")); });
  // An accepted connection proves that the first probe under X has begun and has reached the
  // silent server, where it waits for a greeting.
  while (silent.accepted() == 0 && once.wait_for(1ms) != std::future_status::ready) {
  }
  auto twice = std::async(std::launch::async,
                          [&] { return f.call("InspectAllPortAvailability", arg("X")); });
  // The second start cancels the first probe. Once this result is in, the first has ended, so the
  // progress seen below can come only from the second one's record.
  ASSERT_TRUE(once.get());
  bool shown = false;
  while (!shown && twice.wait_for(1ms) != std::future_status::ready) {
    shown = f.value("PortScanProgress", arg("X")).text != "0";
  }
  EXPECT_TRUE(shown);
  EXPECT_TRUE(f.call("CancelPortConnectivity", arg("X")));
  auto again = twice.get();
  ASSERT_TRUE(again);
  // The last port being unverified shows that the cancel reached the second probe, although the
  // first with the same id had ended in between.
  EXPECT_EQ(json::parse(*again)->find("availability")->items.back().find("status")->text,
            "unverified");

  // Revoking startup access (here: the window closing) cancels the running probe too.
  auto revoked = std::async(std::launch::async,
                            [&] { return f.call("InspectAllPortAvailability", arg("R")); });
  // The scan has to be under way before the shutdown; otherwise the gate would refuse it instead
  // of the shutdown cancelling it.
  while (revoked.wait_for(1ms) != std::future_status::ready &&
         f.value("PortScanProgress", arg("R")).text == "0") {
  }
  f.service->on_shutdown();
  // New calls are refused at once after the shutdown, while the scan that was already admitted
  // still returns its partial rows below.
  EXPECT_EQ(f.code("CheckPortAvailability", "[" + port + "]"), kAccessRequired);
  auto ended = revoked.get();
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(json::parse(*ended)->find("availability")->items.back().find("status")->text,
            "unverified");
}

}  // namespace
}  // namespace cadrem::desktopcontrol
