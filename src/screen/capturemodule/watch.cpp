/*
 * Runs an event thread on its own X connection and turns what the server reports into state that
 * other threads read. start spawns run and blocks until set-up has succeeded or failed. From then
 * on damage raises pending_ under m_, where take_frames collects it, while window changes go into
 * atomics read without the lock. The destructor writes to the eventfd to break the thread out of
 * poll and then joins it.
 */
#include "screen/capturemodule/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/ignore.h"
#include "core/task_group.h"
#include "platform/display/x11.h"

namespace cadrem::capturemodule {
namespace {

constexpr int kMaxPending = 3;
// The _NET_WM_DESKTOP value of a window shown on every desktop.
constexpr uint32_t kAllDesktops = 0xFFFFFFFF;

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

// Reads one 32-bit item; a missing property, another format or a failed request gives nullopt.
std::optional<uint32_t> cardinal(xcb_connection_t* c, xcb_window_t w, xcb_atom_t a) {
  auto* r =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, a, XCB_ATOM_CARDINAL, 0, 1), nullptr);
  std::optional<uint32_t> v;
  if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4) {
    std::memcpy(&v.emplace(), xcb_get_property_value(r), 4);
  }
  std::free(r);
  return v;
}

}  // namespace

std::unique_ptr<Watch> Watch::start(uint32_t window) {
  std::unique_ptr<Watch> w(new Watch());
  w->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->wake_fd_ < 0) return nullptr;
  w->thread_.spawn([p = w.get(), window] { p->run(window); });
  std::unique_lock lock(w->m_);
  bool ready = w->cv_.wait_for(lock, std::chrono::milliseconds(2000),
                               [&] { return w->ready_ || w->setup_failed_; });
  bool failed = !ready || w->setup_failed_;
  // The thread takes m_ to report its set-up, so the join in the destructor must not run with the
  // lock held.
  lock.unlock();
  if (failed) return nullptr;  // the destructor stops the thread
  return w;
}

Watch::~Watch() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    // run does not read the counter back, so a wake-up written before the thread reaches poll
    // still ends it.
    ignore_result(::write(wake_fd_, &one, sizeof one), "a full counter already holds a wake-up");
  }
  thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Arrivals beyond kMaxPending are dropped: five before a take still count as 3.
void Watch::arrived() {
  std::lock_guard lock(m_);
  if (pending_ < kMaxPending) ++pending_;
  cv_.notify_all();
}

void Watch::arm_first() { arrived(); }

int Watch::take_frames(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(m_);
  // Less than a millisecond left counts as no time left.
  const auto left = [&] { return until - std::chrono::steady_clock::now(); };  // real clock: cv
  // Re-checking pending_ absorbs spurious wake-ups. Frames already pending are returned at once,
  // even when the deadline has passed.
  while (pending_ == 0 && left() >= std::chrono::milliseconds(1)) {
    cv_.wait_until(lock, until);
  }
  int n = pending_;
  pending_ = 0;
  return n;
}

void Watch::run(uint32_t window) {
  int screen_num = 0;
  xcb_connection_t* c = platform::x_connect(nullptr, &screen_num);
  auto setup_failed = [&] {
    std::lock_guard lock(m_);
    setup_failed_ = true;
    ended_ = true;
    cv_.notify_all();
  };
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return setup_failed();
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  const xcb_window_t root = it.data->root;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
  auto* ver = ext && ext->present
                  ? xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr)
                  : nullptr;
  if (!ver) {
    xcb_disconnect(c);
    return setup_failed();
  }
  std::free(ver);
  // The server assigns extension event numbers at run time, so the code is an offset from
  // first_event.
  const uint8_t damage_notify = ext->first_event + XCB_DAMAGE_NOTIFY;
  const xcb_atom_t wm_state = intern(c, "WM_STATE");
  const xcb_atom_t net_state = intern(c, "_NET_WM_STATE");
  const xcb_atom_t net_desktop = intern(c, "_NET_WM_DESKTOP");
  const xcb_atom_t current_desktop = intern(c, "_NET_CURRENT_DESKTOP");

  auto update_cloaked = [&] {
    // On another virtual desktop the window is there but not shown: the cloaked state.
    auto mine = cardinal(c, window, net_desktop);
    auto current = cardinal(c, root, current_desktop);
    // Both properties must be readable: window on 2 with desktop 0 current is cloaked, but a
    // missing value or kAllDesktops is not.
    cloaked_ = mine && current && *mine != kAllDesktops && *mine != *current;
  };

  xcb_damage_damage_t damage = xcb_generate_id(c);
  const xcb_window_t drawable = window ? window : root;
  // NON_EMPTY reports once when the damage region stops being empty, then stays silent until the
  // region is subtracted.
  auto dmg_ck = xcb_damage_create_checked(c, damage, drawable, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  if (window) {
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Events are selected before update_cloaked reads the properties, so a later desktop change
    // arrives as an event instead of being missed.
    auto ck = xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &mask);
    const uint32_t root_mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &root_mask);
    if (auto* e = xcb_request_check(c, ck)) {
      std::free(e);
      closed_ = true;  // already gone
    } else {
      update_cloaked();
    }
  }
  if (auto* e = xcb_request_check(c, dmg_ck)) {
    std::free(e);
    if (!window) {
      xcb_disconnect(c);
      return setup_failed();
    }
    // A window that is already gone still counts as a finished set-up: start returns a watch whose
    // closed() is true. For the root the same error fails the set-up.
    closed_ = true;
  }
  {
    std::lock_guard lock(m_);
    ready_ = true;
    cv_.notify_all();
  }

  const int fd = xcb_get_file_descriptor(c);
  for (bool first = true;; first = false) {
    // Replies read during the set-up may have queued events already: drain before the first wait.
    if (!first) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // An interrupted poll leaves revents at zero, so the pass goes on to a harmless drain.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
    }
    bool damaged = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      // The top bit marks events sent by another client; masking it lets them match the same
      // types.
      const uint8_t type = ev->response_type & 0x7F;
      if (type == damage_notify) {
        damaged = true;
      } else if (type == XCB_DESTROY_NOTIFY) {
        if (reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == window) {
          closed_ = true;
          ++changes_;
        }
      } else if (type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY ||
                 type == XCB_CONFIGURE_NOTIFY) {
        // The three events keep the window at the same offset.
        if (reinterpret_cast<xcb_map_notify_event_t*>(ev)->window == window) ++changes_;
      } else if (type == XCB_PROPERTY_NOTIFY) {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (p->window == window && (p->atom == wm_state || p->atom == net_state)) ++changes_;
        if ((p->window == window && p->atom == net_desktop) ||
            (p->window == root && p->atom == current_desktop)) {
          // Only a flip counts as a change: with the window on desktop 0, switching from 1 to 2
          // leaves it cloaked.
          const bool before = cloaked_;
          update_cloaked();
          if (before != cloaked_) ++changes_;
        }
      }
      std::free(ev);
    }
    if (damaged) {
      // Emptying the region re-arms the report, and the flush sends the request before poll
      // blocks. Several damage events in one drain make one arrival.
      xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
      xcb_flush(c);
      arrived();
    }
    // xcb_poll_for_event returns null for a broken connection as well as an empty queue, so the
    // two are told apart here.
    if (xcb_connection_has_error(c)) break;
  }
  ended_ = true;
  xcb_disconnect(c);
}

}  // namespace cadrem::capturemodule
