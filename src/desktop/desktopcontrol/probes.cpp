// The screen, input and network probes of the startup gate, each doing the least work that
// proves its capability.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "desktop/desktopcontrol/service.h"
#include "platform/wayland/desktop_session.h"
#include "screen/desktopcapture/capture.h"
#include "screen/desktopcapture/sources.h"
#include "screen/desktopinput/driver.h"

namespace cadrem::desktopcontrol {

namespace {

// A 16 × 16 square at the desktop's top-left corner.
bool screen_ready() {
  auto bounds = desktopcapture::resolve_bounds("desktop");
  if (!bounds) return false;
  std::string region =
      "region:" + std::to_string(bounds->x) + ":" + std::to_string(bounds->y) + ":16:16";
  return desktopcapture::read(region).has_value();
}

// Refused for root, for a locked session and without a display (or XTest); what holds the
// keyboard or blanks the screen for a while is no refusal. The driver is not kept.
bool input_ready(const SteadyClock& clock) {
  return desktopinput::X11Driver::create("desktop", clock).has_value();
}

bool network_ready() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// On a Wayland session only mutter's interfaces give capture and input.
std::string desktop_reason() {
  if (platform::desktop_kind() != platform::DesktopKind::kWayland) return {};
  auto there = platform::mutter_available();
  if (there) return {};
  return std::string(there.error().code());
}

}  // namespace

Probes real_probes(const SteadyClock& clock) {
  return Probes{screen_ready, [&clock] { return input_ready(clock); }, network_ready,
                desktop_reason};
}

}  // namespace cadrem::desktopcontrol
