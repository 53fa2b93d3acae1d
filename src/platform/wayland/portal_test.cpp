#include "platform/wayland/portal.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <cstdio>
#include <thread>

#include "platform/wayland/mutter.h"
#include "platform/wayland/testing/headless_mutter.h"

namespace cadrem::platform {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessMutter;
using testing::WaylandClient;

void dump(const RawFrame& f, const std::string& path) {
  FILE* o = std::fopen(path.c_str(), "wb");
  std::fprintf(o, "P6\n%lld %lld\n255\n", (long long)f.width, (long long)f.height);
  for (int64_t y = 0; y < f.height; ++y)
    for (int64_t x = 0; x < f.width; ++x) {
      const uint8_t* p = &f.data[size_t(y * f.stride + x * 4)];
      uint8_t rgb[3] = {p[2], p[1], p[0]};
      std::fwrite(rgb, 1, 3, o);
    }
  std::fclose(o);
}

TEST(Portal, Experiment) {
  if (!testing::run_here_unprivileged()) return;
  auto m = HeadlessMutter::start();
  ASSERT_TRUE(m) << m.error().text();
  auto client = WaylandClient::start(**m, 0x3366cc);
  ASSERT_TRUE(client) << client.error().text();
  auto avail = portal_windows_available();
  ASSERT_TRUE(avail) << avail.error().text();
  std::thread t([&] {
    auto r = PortalWindowCast::open("", 15s, PortalSource::kMonitor);
    if (!r) {
      std::printf("open: %s\n", r.error().text().c_str());
      return;
    }
    std::printf("open ok token=%s size=%lld\n", (*r)->restore_token().c_str(),
                (long long)(*r)->size().first);
    auto f = (*r)->frame(5s);
    if (f) dump(*f, "/tmp/portal-win.ppm");
  });
  auto direct = MutterSession::open();
  ASSERT_TRUE(direct) << direct.error().text();
  std::this_thread::sleep_for(2500ms);
  const uint32_t keys[] = {0, KEY_TAB, KEY_TAB, KEY_TAB, KEY_ENTER};
  int i = 0;
  for (uint32_t k : keys) {
    if (k) {
      (void)(*direct)->key(k, true);
      (void)(*direct)->key(k, false);
    }
    std::this_thread::sleep_for(700ms);
    auto f = (*direct)->frame(0, 1s);
    if (f) dump(*f, "/tmp/portal-shot-" + std::to_string(i) + ".ppm");
    ++i;
  }
  t.join();
}

}  // namespace
}  // namespace cadrem::platform
