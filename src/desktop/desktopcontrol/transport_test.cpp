#include "desktop/desktopcontrol/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "desktop/desktopcontrol/service.h"
#include "pairing/pairingcode/pairingcode.h"
#include "platform/display/testing/xvfb.h"
#include "platform/testing/hostile_clients.h"
#include "terminal/sshterminal/testing/test_user.h"

namespace cadrem::desktopcontrol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

struct Folder {
  std::string path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "cadrem-transport-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

std::unique_ptr<DesktopService> service_for(const std::string& base) {
  ServiceConfig c(real_steady_clock(), system_clock(), system_entropy());
  c.base = base;
  auto s = DesktopService::create(std::move(c));
  if (!s) std::abort();
  return std::move(*s);
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// A loopback connection whose reads and writes give up after five seconds.
int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads to the end; status 0 when the connection ends without an answer.
Reply read_reply(int fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  Reply r;
  size_t split = all.find("\r\n\r\n");
  r.head = all.substr(0, split);
  if (split != std::string::npos) r.body = all.substr(split + 4);
  if (all.size() > 12) r.status = std::atoi(all.substr(9, 3).c_str());
  return r;
}

// Sends one request as it is given; a request whose sending fails still reads what came back.
Reply round_trip(uint16_t port, std::string_view text) {
  int fd = dial(port);
  if (fd < 0) return {};
  (void)send_all(fd, text);
  return read_reply(fd);
}

std::string host_of(uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

Reply get(uint16_t port, const std::string& path, const std::string& extra = "") {
  return round_trip(port, "GET " + path + " HTTP/1.1\r\n" + host_of(port) + extra + "\r\n");
}

// A page call as the page makes it: its host, origin and token.
struct Page {
  uint16_t port;
  std::string token;
  std::string head(std::string_view method, size_t length) const {
    return "POST /rpc/" + std::string(method) + " HTTP/1.1\r\n" + host_of(port) +
           "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nX-Cadrem-Token: " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  }
  Reply call(std::string_view method, std::string_view args = "[]") const {
    return round_trip(port, head(method, args.size()) + std::string(args));
  }
};

Page page_of(const LoopbackTransport& t) { return {t.port(), t.token()}; }

TEST(Transport, KeepsItsPortPerBaseFolderAndMovesOnlyWhenItIsTaken) {
  Folder base;
  auto service = service_for(base.path);
  uint16_t first = 0;
  {
    auto t = LoopbackTransport::start(*service, system_entropy(), {base.path, {}});
    ASSERT_TRUE(t) << t.error().text();
    first = (*t)->port();
    EXPECT_EQ((*t)->page_origin(), "http://127.0.0.1:" + std::to_string(first));
    EXPECT_EQ(base.read("browser-port"), std::to_string(first));
    struct stat st {};
    ASSERT_EQ(::stat((base.path + "/browser-port").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  {
    auto again = LoopbackTransport::start(*service, system_entropy(), {base.path, {}});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->port(), first);
    // While another run holds it, a start takes another port and keeps that one.
    auto moved = LoopbackTransport::start(*service, system_entropy(), {base.path, {}});
    ASSERT_TRUE(moved);
    EXPECT_NE((*moved)->port(), first);
    EXPECT_EQ(base.read("browser-port"), std::to_string((*moved)->port()));
  }
  for (const char* junk : {"0", "70000", "12ab", "", "123456"}) {
    std::ofstream(base.path + "/browser-port", std::ios::trunc) << junk;
    fs::permissions(base.path + "/browser-port", fs::perms::owner_read | fs::perms::owner_write);
    auto t = LoopbackTransport::start(*service, system_entropy(), {base.path, {}});
    ASSERT_TRUE(t) << junk;
    EXPECT_NE((*t)->port(), 0) << junk;
    EXPECT_EQ(base.read("browser-port"), std::to_string((*t)->port())) << junk;
  }
}

TEST(Transport, TheFallbackSendsVideoWithTheTokenToTheHookAndTheRestNotFound) {
  Folder base;
  auto service = service_for(base.path);
  std::mutex mu;
  std::vector<PageRequest> seen;
  TransportOptions o{base.path, [&](const PageRequest& r) {
                       std::lock_guard lock(mu);
                       seen.push_back(r);
                       PageReply reply;
                       reply.status = 204;
                       reply.headers.push_back({"Cross-Origin-Resource-Policy", "same-origin"});
                       return reply;
                     }};
  auto t = LoopbackTransport::start(*service, system_entropy(), o);
  ASSERT_TRUE(t);
  uint16_t port = (*t)->port();
  std::string token = "X-Cadrem-Token: " + (*t)->token() + "\r\n";

  Reply index = get(port, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<title>Cadrem</title>"), std::string::npos);
  for (const char* path : {"/video", "/nope", "/videos/x"}) {
    Reply r = get(port, path, token);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found") << path;
  }
  EXPECT_EQ(get(port, "/video/abc?after=3").status, 403);
  EXPECT_EQ(get(port, "/video/abc?after=3", "X-Cadrem-Token: wrong\r\n").status, 403);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.empty());
  }
  Reply video = get(port, "/video/abc?after=3",
                    token + "X-Cadrem-Video: 2\r\nSec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(video.status, 204);
  EXPECT_NE(video.head.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(video.head.find("Cross-Origin-Resource-Policy: same-origin"), std::string::npos);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/video/abc");
  EXPECT_EQ(seen[0].query, "after=3");
  EXPECT_EQ(seen[0].video_header, "2");
  EXPECT_EQ(seen[0].fetch_site, "same-origin");
  EXPECT_EQ(seen[0].token, (*t)->token());
}

// Another account's process holds 64 connections that send nothing and 16 that send a header
// byte every 2 s, and opens a new one for each that is closed: the page's calls are answered
// within a second all along, a stop among them.
TEST(Transport, AnotherAccountsIdleConnectionsNeverLockThePageOut) {
  Folder base;
  auto service = service_for(base.path);
  auto t = LoopbackTransport::start(*service, system_entropy(), {base.path, {}});
  ASSERT_TRUE(t);
  const Page page = page_of(**t);
  platform::testing::HostileClients hostile(page.port, 64, 16);
  ASSERT_TRUE(hostile.ready());
  Ms worst{0};
  // Past the pending header time, so the pending connections are cut and opened anew meanwhile.
  const auto until = std::chrono::steady_clock::now() + kPendingHeaderTime + 1s;
  int calls = 0;
  while (std::chrono::steady_clock::now() < until) {
    const auto began = std::chrono::steady_clock::now();
    Reply r = page.call("InputReleaseState");
    const auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - began);
    worst = std::max(worst, took);
    ASSERT_EQ(r.status, 200) << "call " << calls << " after " << took.count() << " ms";
    EXPECT_EQ(r.body, "[]");
    ++calls;
    std::this_thread::sleep_for(100ms);
  }
  Reply stop = page.call("StopConnection", R"(["0123"])");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "null");
  EXPECT_LT(worst, 1s) << "the slowest of " << calls << " calls";
  RecordProperty("slowest_call_ms", static_cast<int>(worst.count()));
}

// Pending connections make room oldest first and are cut at the header time; a connection that
// has shown the token keeps its slot while its body is still on the way.
TEST(Transport, PendingConnectionsGiveWayAndACallWithTheTokenKeepsItsSlot) {
  Folder base;
  auto service = service_for(base.path);
  auto t = LoopbackTransport::start(*service, system_entropy(), {base.path, {}});
  ASSERT_TRUE(t);
  const Page page = page_of(**t);
  const std::string args = R"(["0123"])";
  int held = dial(page.port);
  ASSERT_TRUE(send_all(held, page.head("StopConnection", args.size()) + args.substr(0, 2)));
  // The header is read before the pending connections come.
  std::this_thread::sleep_for(200ms);
  const auto began = std::chrono::steady_clock::now();
  std::vector<int> idle;
  std::chrono::steady_clock::time_point third_dialled;
  for (size_t i = 0; i < kMaxPendingConnections + 2; ++i) {
    if (i == 2) third_dialled = std::chrono::steady_clock::now();
    idle.push_back(dial(page.port));
    ASSERT_GE(idle.back(), 0);
  }
  auto closed = [](int fd, Ms wait) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && ::recv(fd, &byte, 1, 0) == 0;
  };
  // The two oldest are dropped for the two newest, well before their header time would cut them.
  const auto cut_by_time = began + kPendingHeaderTime;
  auto left = [&] {
    return std::chrono::duration_cast<Ms>(cut_by_time - std::chrono::steady_clock::now() - 200ms);
  };
  EXPECT_TRUE(closed(idle[0], std::max(left(), 0ms)));
  EXPECT_TRUE(closed(idle[1], std::max(left(), 0ms)));
  // The rest stay. The check holds only while the third's header time lasts, which a stalled
  // machine can use up before this point.
  if (std::chrono::steady_clock::now() + 300ms < third_dialled + kPendingHeaderTime) {
    EXPECT_FALSE(closed(idle[2], 100ms));
    EXPECT_FALSE(closed(idle.back(), 0ms));
  } else {
    RecordProperty("rest_unchecked", 1);
  }
  ASSERT_TRUE(send_all(held, args.substr(2)));
  Reply r = read_reply(held);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  // Those that sent nothing are cut once the header time is over.
  EXPECT_TRUE(closed(idle.back(), 2 * kPendingHeaderTime));
  const auto lasted = std::chrono::steady_clock::now() - began;
  EXPECT_GE(lasted, kPendingHeaderTime - 100ms);
  EXPECT_LT(lasted, kPendingHeaderTime + 1s);
  for (int fd : idle) ::close(fd);
}

// Bodies up to the largest argument array are read whole; one byte more is 413 with its code,
// with or without a length given beforehand; without the token it is 403 whatever its size.
TEST(Transport, BodiesAreBoundedByTheLargestArgument) {
  Folder base;
  auto service = service_for(base.path);
  auto t = LoopbackTransport::start(*service, system_entropy(), {base.path, {}});
  ASSERT_TRUE(t);
  const Page page = page_of(**t);
  // A stop of an id that no manager knows: no manager yet, no error, whatever the id's length.
  auto stop_of = [](size_t body) { return "[\"" + std::string(body - 4, 'a') + "\"]"; };
  Reply largest = page.call("StopConnection", stop_of(kMaxCallBody));
  EXPECT_EQ(largest.status, 200);
  EXPECT_EQ(largest.body, "null");
  Reply over = page.call("StopConnection", stop_of(kMaxCallBody + 1));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "DESKTOP_REQUEST_TOO_LARGE");
  // The same, sent in chunks of 1 MiB.
  std::string head = page.head("StopConnection", 0);
  head.replace(head.find("Content-Length: 0"), 17, "Transfer-Encoding: chunked");
  std::string chunked = head;
  const std::string body = stop_of(kMaxCallBody + 1);
  for (size_t at = 0; at < body.size(); at += 1 << 20) {
    std::string part = body.substr(at, 1 << 20);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  Reply over_chunked = round_trip(page.port, chunked);
  EXPECT_EQ(over_chunked.status, 413);
  EXPECT_EQ(over_chunked.body, "DESKTOP_REQUEST_TOO_LARGE");
  std::string no_token = page.head("StopConnection", kMaxCallBody + 1);
  no_token.replace(no_token.find(page.token), page.token.size(), std::string(64, '0'));
  Reply refused = round_trip(page.port, no_token + body);
  EXPECT_EQ(refused.status, 403);
  // The transport goes on answering.
  EXPECT_EQ(page.call("InputReleaseState").body, "[]");
}

// A field that must be single, given twice, is refused before anything else.
TEST(Transport, TwoHostOrTwoOriginFieldsAreRefused) {
  Folder base;
  auto service = service_for(base.path);
  auto t = LoopbackTransport::start(*service, system_entropy(), {base.path, {}});
  ASSERT_TRUE(t);
  const Page page = page_of(**t);
  const std::string host = host_of(page.port);
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(page.port) + "\r\n";
  const std::string call = page.head("InputReleaseState", 2);
  auto with = [&](const std::string& field) {
    std::string text = call;
    text.insert(text.find("\r\n") + 2, field);
    return text + "[]";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"the call as it is", with(""), 200},
      {"host twice", with(host), 400},
      {"another host first", with("Host: evil.example\r\n"), 400},
      {"origin twice", with(origin), 400},
      {"another origin first", with("Origin: http://evil.example\r\n"), 400},
      {"the page twice", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"the page, two origins", "GET / HTTP/1.1\r\n" + host + origin + origin + "\r\n", 400},
      {"the page", "GET / HTTP/1.1\r\n" + host + "\r\n", 200},
  };
  for (const auto& c : cases) {
    Reply r = round_trip(page.port, c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "DESKTOP_REQUEST_INVALID") << c.name;
    }
  }
}

// A frame as the page's camera takes it: 1280 by 720, JPEG at quality 90, the QR code of `value`
// in its middle on a grainy background, as large as a real one (over 150 kB).
std::string camera_frame(const std::string& value) {
  auto frames = pairingcode::encode_frames(value);
  if (!frames || frames->size() != 1) return {};
  auto png =
      base64_decode(std::string_view((*frames)[0]).substr(pairingcode::kDataUrlPrefix.size()));
  if (!png) return {};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png->data(), png->size())) return {};
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> code(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, code.data(), 0, nullptr)) return {};
  const int w = 1280, h = 720, cw = int(image.width), ch = int(image.height);
  std::vector<uint8_t> px(size_t(w) * h * 3);
  std::mt19937 grain(7);
  for (auto& p : px) p = static_cast<uint8_t>(96 + grain() % 16);
  const int left = (w - cw) / 2, top = (h - ch) / 2;
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      uint8_t* p = &px[(size_t(top + y) * w + left + x) * 3];
      p[0] = p[1] = p[2] = code[size_t(y) * cw + x];
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0);
  std::string out;
  if (rc == 0) out = "data:image/jpeg;base64," + base64_encode(ByteView(jpeg, size));
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

std::string string_array(std::initializer_list<std::string> items) {
  std::string out = "[";
  for (const auto& i : items) out += (out.size() > 1 ? ",\"" : "\"") + i + "\"";
  return out + "]";
}

// Past the startup gate, the page's large arguments reach their methods' own checks through the
// transport: a camera frame is decoded, one over 3 MiB is PAIRING_IMAGE_SIZE, a connection
// input of 65,536 bytes passes the input's size check and one byte more does not.
TEST(TransportPastTheGate, LargeArgumentsReachTheirMethodsChecks) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  Folder base;
  auto service = service_for(base.path);
  auto [app, close_window] = Context::with_cancel(Context::background());
  service->on_startup(app);
  auto t = LoopbackTransport::start(*service, system_entropy(), {base.path, {}});
  ASSERT_TRUE(t);
  const Page page = page_of(**t);
  Reply gate = page.call("CompleteStartupAccess", "[true]");
  ASSERT_EQ(gate.status, 200) << gate.body;

  const std::string invitation = "pair.v1.camera-scanned-invitation-0123456789";
  const std::string frame = camera_frame(invitation);
  ASSERT_GT(frame.size(), 150'000u);
  ASSERT_LT(frame.size(), 3'145'728u);
  Reply scanned = page.call("DecodePairingFrame", string_array({frame}));
  EXPECT_EQ(scanned.status, 200) << scanned.body;
  EXPECT_EQ(scanned.body, "\"" + invitation + "\"");
  const std::string jpeg = "data:image/jpeg;base64,";
  Reply over = page.call("DecodePairingFrame",
                         string_array({jpeg + std::string(3'145'729 - jpeg.size(), 'A')}));
  EXPECT_EQ(over.status, 400);
  EXPECT_TRUE(over.body.starts_with(pairingcode::kImageSize)) << over.body;
  Reply largest = page.call("DecodePairingFrame",
                            string_array({jpeg + std::string(3'145'728 - jpeg.size(), 'A')}));
  EXPECT_EQ(largest.status, 400);
  EXPECT_FALSE(largest.body.starts_with(pairingcode::kImageSize)) << largest.body;

  Reply started = page.call("StartConnection", string_array({"tunnel", "provide", "127.0.0.1:22"}));
  ASSERT_EQ(started.status, 200) << started.body;
  auto snapshot = json::parse(started.body);
  ASSERT_TRUE(snapshot);
  const std::string id = snapshot->find("id")->text;
  Reply fits =
      page.call("ConnectionInput", string_array({id, "approve", std::string(65'536, 'v')}));
  EXPECT_NE(fits.body, "DESKTOP_CONNECTION_INPUT_INVALID") << fits.status;
  Reply longer =
      page.call("ConnectionInput", string_array({id, "approve", std::string(65'537, 'v')}));
  EXPECT_EQ(longer.status, 400);
  EXPECT_TRUE(longer.body.starts_with("DESKTOP_CONNECTION_INPUT_INVALID")) << longer.body;
  EXPECT_EQ(page.call("StopConnection", string_array({id})).status, 200);
  close_window();
}

}  // namespace
}  // namespace cadrem::desktopcontrol
