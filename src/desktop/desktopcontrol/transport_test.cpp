#include "desktop/desktopcontrol/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/clock.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "desktop/desktopcontrol/service.h"

namespace cadrem::desktopcontrol {
namespace {

namespace fs = std::filesystem;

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

Reply get(uint16_t port, const std::string& path, const std::string& extra = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\n" + extra + "\r\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t split = all.find("\r\n\r\n");
  r.head = all.substr(0, split);
  if (split != std::string::npos) r.body = all.substr(split + 4);
  if (all.size() > 12) r.status = std::atoi(all.substr(9, 3).c_str());
  return r;
}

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

}  // namespace
}  // namespace cadrem::desktopcontrol
