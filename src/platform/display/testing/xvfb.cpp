/*
 * Starts a private Xvfb and acts on it as a set of separate X clients, so that tests meet known
 * windows, monitors and input. Xvfb::start comes first, since it sets DISPLAY in this process and
 * the other entry points connect without naming a display. Test windows, window groups and input
 * keep a connection for their lifetime, while the root property and pixel helpers open one per
 * call. Requests are queued and then followed by a round trip, so the server has processed them
 * when a helper returns. A TestWindow also runs a thread that paints and records keys.
 */
#include "platform/display/testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/display/x11.h"

extern char** environ;

namespace cadrem::platform::testing {

// Owns one connection. `screen` points into the connection's setup data, so it is valid only while
// `c` is open. A failed open() leaves `c` set, and the destructor still releases it.
struct Conn {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  ~Conn() {
    if (c) xcb_disconnect(c);
  }
  Status open() {
    c = x_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return fail(kDisplayUnavailable, "test connection");
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    return ok();
  }
};

namespace {

using namespace std::chrono_literals;

// Returns the first executable match, or an empty string. Empty PATH entries are skipped rather
// than read as the current directory: in "/a::/b" the second entry has start 3 and end 3, so it is
// passed over.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    const std::string& log, int keep_fd = -1, int keep_as = -1) {
  // The file actions run in the child in the order added, so descriptor 1 must be opened on the
  // log before it is duplicated to 2.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The copy made by dup2 has no close-on-exec flag, so the child keeps `keep_as` even when
  // `keep_fd` itself closes on exec.
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, keep_fd, keep_as);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) return fail("TEST_SPAWN_FAILED", program + ": " + std::strerror(rc));
  return pid;
}

// Asks with SIGTERM, polls for about 2 s (200 × 10 ms), then kills and reaps. The pid is reset to
// -1, which makes a second call a no-op.
void stop_process(pid_t& pid) {
  // This guard matters: kill() with -1 would signal every process this user may signal, and -1 is
  // the value of a process that was not started.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string read_log(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < 4096) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The 0 means "create if absent", so a name the server has not seen yet still gets an atom. None
// comes back only when the request fails.
xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  XPtr<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.c_str()), nullptr));
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The server handles one connection's requests in order, so a reply to this cheap query shows that
// the earlier ones were processed. It does not show that they succeeded: errors of unchecked
// requests arrive in the event queue.
Status round_trip(xcb_connection_t* c) {
  XPtr<xcb_get_input_focus_reply_t> r(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!r) return fail(kDisplayRequestFailed, "connection lost");
  return ok();
}

// RandR SetMonitor and DeleteMonitor written by hand: the generated SetMonitor of libxcb 1.15
// trips over its own padding.
Status raw_randr(xcb_connection_t* c, uint8_t opcode, std::vector<uint8_t> body) {
  // The first four bytes are the request header, filled in by xcb.
  body.insert(body.begin(), 4, 0);
  while (body.size() % 4) body.push_back(0);
  // xcb_send_request needs two spare iovecs in front of the one it is given, for its own use; the
  // payload therefore sits in the third.
  struct iovec parts[3];
  parts[2].iov_base = body.data();
  parts[2].iov_len = body.size();
  // One payload part, and a final 1 for a request without a reply. Sent as checked, its error is
  // held for x_check instead of going to the event queue.
  xcb_protocol_request_t req{1, &xcb_randr_id, opcode, 1};
  xcb_void_cookie_t ck{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &req)};
  return x_check(c, ck);
}

// Host byte order is right here, because an X client announces its byte order when it connects and
// the server swaps if needed.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  uint8_t t[4];
  std::memcpy(t, &v, 4);
  b.insert(b.end(), t, t + 4);
}
void put16(std::vector<uint8_t>& b, uint16_t v) {
  uint8_t t[2];
  std::memcpy(t, &v, 2);
  b.insert(b.end(), t, t + 2);
}

}  // namespace

// Red and green hold the low 8 bits of x and y; blue holds bits 8 to 11 of x in its low half and
// of y in its high half. For (300, 520), which is (0x12C, 0x208), the result is 0x2C0821. The
// pattern repeats after 4096 pixels each way.
uint32_t pattern_pixel(int x, int y) {
  uint32_t r = uint32_t(x) & 0xFF;
  uint32_t g = uint32_t(y) & 0xFF;
  uint32_t b = ((uint32_t(x) >> 8) & 0x0F) | (((uint32_t(y) >> 8) & 0x0F) << 4);
  return r << 16 | g << 8 | b;
}

Result<std::unique_ptr<Xvfb>> Xvfb::start(int width, int height) {
  std::string program = find_program("Xvfb");
  if (program.empty()) {
    return fail("XVFB_MISSING",
                "Xvfb is not installed; the display tests need it (Debian package xvfb)");
  }
  // Created before anything can fail halfway, so that on an early return the destructor removes
  // the log and stops the server.
  std::unique_ptr<Xvfb> x(new Xvfb());
  char log_template[] = "/tmp/cadrem-xvfb-XXXXXX";
  int log_fd = ::mkstemp(log_template);
  if (log_fd < 0) return fail("TEST_SPAWN_FAILED", "log file");
  ::close(log_fd);
  x->log_ = log_template;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("TEST_SPAWN_FAILED", "pipe");
  // The number given to -displayfd and the target of the dup2 in the child must be the same.
  constexpr int kChildFd = 99;
  // With -displayfd the server picks a free display number and writes it to the pipe once it is
  // ready. With -noreset it keeps root properties and monitors when the last client leaves, which
  // the helpers with a connection per call rely on.
  auto pid = spawn(program,
                   {"-displayfd", std::to_string(kChildFd), "-screen", "0",
                    std::to_string(width) + "x" + std::to_string(height) + "x24", "+extension",
                    "RANDR", "+extension", "Composite", "-nolisten", "tcp", "-noreset"},
                   x->log_, fds[1], kChildFd);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  x->server_ = *pid;
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // The number can arrive in pieces, so reading goes on until the newline, with one 15 s limit
  // over all polls. The parent has closed its write end, so a server that dies gives end of file
  // at once instead of using up the limit.
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, size_t(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    return fail("XVFB_START_FAILED", read_log(x->log_));
  }
  // "5\n" becomes "5", and the display name ":5".
  number.resize(number.find('\n'));
  x->name_ = ":" + number;
  ::setenv("DISPLAY", x->name_.c_str(), 1);
  // An X11 session: the session type, not DISPLAY, picks the back-end.
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  return x;
}

// Clients go before the server they are connected to, and the files are unlinked after the
// processes that use them have ended.
Xvfb::~Xvfb() {
  probe_.reset();
  stop_process(wm_);
  stop_process(server_);
  if (!log_.empty()) ::unlink(log_.c_str());
  if (!wm_config_.empty()) ::unlink(wm_config_.c_str());
}

Status Xvfb::start_window_manager() {
  std::string program = find_program("openbox");
  if (program.empty()) {
    return fail("OPENBOX_MISSING", "openbox is not installed (Debian package openbox)");
  }
  // Without the iconify animation a window's place is settled as soon as its state is.
  char config_template[] = "/tmp/cadrem-openbox-XXXXXX";
  int fd = ::mkstemp(config_template);
  if (fd < 0) return fail("TEST_SPAWN_FAILED", "openbox configuration");
  constexpr std::string_view kConfig =
      "<?xml version=\"1.0\"?>\n"
      "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
      "  <theme><animateIconify>no</animateIconify></theme>\n"
      "  <focus><focusNew>yes</focusNew></focus>\n"
      "</openbox_config>\n";
  bool written = ::write(fd, kConfig.data(), kConfig.size()) == ssize_t(kConfig.size());
  ::close(fd);
  // Stored before the write is checked, so the destructor also removes a file that was only partly
  // written.
  wm_config_ = config_template;
  if (!written) return fail("TEST_SPAWN_FAILED", "openbox configuration");
  // The window manager shares the server's log; both open it for appending, so neither overwrites
  // the other's output.
  CADREM_ASSIGN(wm_, spawn(program, {"--sm-disable", "--config-file", wm_config_}, log_));
  // Ready once it manages (reparents) a window mapped after its start; a map request that
  // arrives while it is still starting can go unanswered, so the probe maps again.
  // The probe's connection stays open: a window id freed now would come back in the next
  // client, and the manager could take that new window for the probe it still remembers.
  probe_ = std::make_unique<Conn>();
  Conn& k = *probe_;
  CADREM_TRY(k.open());
  xcb_window_t probe = xcb_generate_id(k.c);
  xcb_create_window(k.c, XCB_COPY_FROM_PARENT, probe, k.screen->root, 0, 0, 16, 16, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, k.screen->root_visual, 0, nullptr);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each round maps the probe afresh and watches it for about 250 ms (25 × 10 ms), which leaves
  // room for up to about 40 rounds in 10 s.
  while (std::chrono::steady_clock::now() < deadline) {
    xcb_unmap_window(k.c, probe);
    xcb_map_window(k.c, probe);
    xcb_flush(k.c);
    for (int i = 0; i < 25; ++i) {
      std::this_thread::sleep_for(10ms);
      XPtr<xcb_query_tree_reply_t> t(
          xcb_query_tree_reply(k.c, xcb_query_tree(k.c, probe), nullptr));
      // A reparenting manager moves the window into a frame, so a parent other than the root shows
      // that it is at work. A failed query just counts as not yet.
      if (t && t->parent != k.screen->root) {
        xcb_unmap_window(k.c, probe);
        return round_trip(k.c);
      }
    }
  }
  return fail("OPENBOX_START_FAILED", read_log(log_));
}

Status Xvfb::set_monitors(const std::vector<Monitor>& monitors) {
  Conn k;
  CADREM_TRY(k.open());
  xcb_connection_t* c = k.c;
  xcb_window_t root = k.screen->root;
  // Monitor objects came with RandR 1.5, so that version is announced before they are used.
  XPtr<xcb_randr_query_version_reply_t> v(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  if (!v) return fail(kDisplayUnavailable, "no RandR");
  // Names are not reused, so this walks all of them since start. After two calls with two monitors
  // each, a third deletes 0 to 3; 0 and 1 are already gone, and their errors are ignored.
  for (int i = 0; i < monitor_names_; ++i) {
    std::vector<uint8_t> body;
    put32(body, root);
    put32(body, atom(c, "CadremTestM" + std::to_string(i)));
    (void)raw_randr(c, XCB_RANDR_DELETE_MONITOR, body);
  }
  XPtr<xcb_randr_get_screen_resources_current_reply_t> res(
      xcb_randr_get_screen_resources_current_reply(
          c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  if (!res || xcb_randr_get_screen_resources_current_outputs_length(res.get()) < 1) {
    return fail(kDisplayUnavailable, "no RandR output");
  }
  uint32_t output = xcb_randr_get_screen_resources_current_outputs(res.get())[0];
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    std::vector<uint8_t> body;
    // The fields must follow the wire order of SetMonitor: window, name, primary, automatic,
    // output count, position, size, size in millimetres, outputs.
    put32(body, root);
    put32(body, atom(c, "CadremTestM" + std::to_string(monitor_names_++)));
    body.push_back(m.primary ? 1 : 0);
    body.push_back(0);
    // This count must match the output ids appended at the end: one for the first monitor, none
    // for the others.
    put16(body, i == 0 ? 1 : 0);
    // The double cast keeps the two's complement bits, so a monitor left of the origin at x =
    // -1280 is sent as 0xFB00.
    put16(body, uint16_t(int16_t(m.rect.x)));
    put16(body, uint16_t(int16_t(m.rect.y)));
    put16(body, uint16_t(m.rect.width));
    put16(body, uint16_t(m.rect.height));
    // The physical size in millimetres at 4 pixels each: 1280 pixels give 320 mm, about 102 dpi.
    put32(body, uint32_t(m.rect.width / 4));
    put32(body, uint32_t(m.rect.height / 4));
    if (i == 0) put32(body, output);
    CADREM_TRY(raw_randr(c, XCB_RANDR_SET_MONITOR, body));
  }
  return round_trip(c);
}

Status Xvfb::set_resources(const std::string& text) {
  Conn k;
  CADREM_TRY(k.open());
  xcb_change_property(k.c, XCB_PROP_MODE_REPLACE, k.screen->root, XCB_ATOM_RESOURCE_MANAGER,
                      XCB_ATOM_STRING, 8, text.size(), text.data());
  return round_trip(k.c);
}

Result<std::unique_ptr<TestWindow>> TestWindow::create(const WindowSpec& spec) {
  std::unique_ptr<TestWindow> w(new TestWindow());
  // The event thread reads this copy, so the caller's spec need not outlive the call.
  w->spec_ = spec;
  if (!w->spec_.pattern) w->spec_.pattern = pattern_pixel;
  w->c_ = x_connect(nullptr, nullptr);
  xcb_connection_t* c = w->c_;
  if (xcb_connection_has_error(c)) return fail(kDisplayUnavailable, "test window connection");
  w->screen_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t root = w->screen_->root;

  xcb_cursor_t cursor = XCB_NONE;
  // One bitmap serves as both shape and mask. Filled with ones it shows an 8 × 8 red block; a
  // single 0 bit masks everything out and gives an invisible cursor. The fill is needed in both
  // cases, as a new pixmap has undefined contents.
  if (spec.cursor != CursorKind::kDefault) {
    const int size = spec.cursor == CursorKind::kRedBlock ? 8 : 1;
    xcb_pixmap_t bits = xcb_generate_id(c);
    xcb_create_pixmap(c, 1, bits, root, size, size);
    xcb_gcontext_t gc = xcb_generate_id(c);
    uint32_t fg = spec.cursor == CursorKind::kRedBlock ? 1 : 0;
    xcb_create_gc(c, gc, bits, XCB_GC_FOREGROUND, &fg);
    xcb_rectangle_t all{0, 0, uint16_t(size), uint16_t(size)};
    xcb_poly_fill_rectangle(c, bits, gc, 1, &all);
    cursor = xcb_generate_id(c);
    if (spec.cursor == CursorKind::kRedBlock) {
      xcb_create_cursor(c, cursor, bits, bits, 0xFFFF, 0, 0, 0, 0, 0, kRedCursorHotX,
                        kRedCursorHotY);
    } else {
      xcb_create_cursor(c, cursor, bits, bits, 0, 0, 0, 0, 0, 0, 0, 0);
    }
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, bits);
  }

  w->id_ = xcb_generate_id(c);
  // The server reads the values in ascending order of their mask bits, so the pushes below must
  // keep this order: background, override-redirect, event mask, cursor.
  uint32_t mask = 0;
  std::vector<uint32_t> values;
  if (spec.background) {
    mask |= XCB_CW_BACK_PIXEL;
    values.push_back(*spec.background);
  } else {
    mask |= XCB_CW_BACK_PIXMAP;
    values.push_back(XCB_BACK_PIXMAP_NONE);
  }
  mask |= XCB_CW_OVERRIDE_REDIRECT;
  values.push_back(spec.override_redirect ? 1 : 0);
  mask |= XCB_CW_EVENT_MASK;
  values.push_back(XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                   XCB_EVENT_MASK_KEY_PRESS);
  if (cursor != XCB_NONE) {
    mask |= XCB_CW_CURSOR;
    values.push_back(cursor);
  }
  CADREM_TRY(x_check(
      c, xcb_create_window_checked(c, 24, w->id_, root, int16_t(spec.rect.x), int16_t(spec.rect.y),
                                   uint16_t(spec.rect.width), uint16_t(spec.rect.height), 0,
                                   XCB_WINDOW_CLASS_INPUT_OUTPUT, w->screen_->root_visual, mask,
                                   values.data())));
  // `n` counts items of `format` bits, not bytes.
  auto prop = [&](xcb_atom_t name, xcb_atom_t type, uint8_t format, uint32_t n, const void* data) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w->id_, name, type, format, n, data);
  };
  if (!spec.title.empty()) {
    prop(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, spec.title.size(), spec.title.data());
    prop(atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8, spec.title.size(), spec.title.data());
  }
  // WM_CLASS is two strings, instance and class, each with its own terminating zero: "pattern" and
  // "PatternWindow" make 8 + 14 = 22 bytes.
  std::string cls = "pattern";
  cls.push_back('\0');
  cls += spec.wm_class;
  cls.push_back('\0');
  prop(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, cls.size(), cls.data());
  // USPosition | USSize, so that a window manager keeps the place asked for.
  uint32_t hints[18] = {1 | 2, uint32_t(spec.rect.x), uint32_t(spec.rect.y),
                        uint32_t(spec.rect.width), uint32_t(spec.rect.height)};
  prop(XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  if (!spec.types.empty()) {
    std::vector<xcb_atom_t> a;
    for (auto& t : spec.types) a.push_back(atom(c, "_NET_WM_WINDOW_TYPE_" + t));
    prop(atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, a.size(), a.data());
  }
  // Set before the window is mapped, because a window manager reads the initial state when it
  // starts to manage a window.
  if (!spec.states.empty()) {
    std::vector<xcb_atom_t> a;
    for (auto& s : spec.states) a.push_back(atom(c, "_NET_WM_STATE_" + s));
    prop(atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, a.size(), a.data());
  }
  if (spec.transient_for)
    prop(XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &*spec.transient_for);
  if (spec.desktop) prop(atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1, &*spec.desktop);
  // The window keeps the cursor alive; only the id is given up.
  if (cursor != XCB_NONE) xcb_free_cursor(c, cursor);
  if (spec.map) xcb_map_window(c, w->id_);
  CADREM_TRY(round_trip(c));
  // The raw pointer stays good when the unique_ptr is moved to the caller, and the destructor
  // joins the thread before the object goes away.
  w->thread_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

// The thread uses the connection, so it must be joined before the disconnect. After a failed
// create() there is no thread to join.
TestWindow::~TestWindow() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (c_) xcb_disconnect(c_);
}

void TestWindow::run() {
  const int fd = xcb_get_file_descriptor(c_);
  while (!stop_) {
    xcb_generic_event_t* ev = xcb_poll_for_event(c_);
    if (!ev) {
      if (xcb_connection_has_error(c_)) return;
      // The short timeout lets the loop notice `stop_`. It also covers events that another
      // thread's wait for a reply has already read from the socket into xcb's queue, for which
      // poll() would not wake.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
      continue;
    }
    // The top bit marks events sent by another client with SendEvent; it is masked off so that
    // they are treated alike.
    uint8_t type = ev->response_type & 0x7F;
    // `count` is the number of Expose events still to follow in the series, so a series leads to
    // one full repaint, at its last event.
    if (type == XCB_EXPOSE && reinterpret_cast<xcb_expose_event_t*>(ev)->count == 0 &&
        spec_.paint) {
      paint_all();
    }
    if (type == XCB_KEY_PRESS) {
      std::lock_guard lock(keys_mu_);
      keys_.push_back(reinterpret_cast<xcb_key_press_event_t*>(ev)->detail);
    }
    std::free(ev);
  }
}

void TestWindow::paint_all() {
  xcb_connection_t* c = c_;
  // The size is asked for each time, since the window may have been resized after creation. There
  // is no reply once the window is destroyed, and painting is then skipped.
  XPtr<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, id_), nullptr));
  if (!g) return;
  const int w = g->width, h = g->height;
  xcb_gcontext_t gc = xcb_generate_id(c);
  uint32_t no_exposures = 0;
  xcb_create_gc(c, gc, id_, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
  // Sends strips of at most 65536 pixels to bound the size of a request. At 1280 wide that is 51
  // rows, so a height of 800 takes 15 full strips and one of 35 rows.
  const int rows = std::max(1, 65536 / std::max(1, w));
  std::vector<uint32_t> data;
  for (int y0 = 0; y0 < h; y0 += rows) {
    int n = std::min(rows, h - y0);
    data.resize(size_t(w) * size_t(n));
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < w; ++x)
        data[size_t(y) * size_t(w) + size_t(x)] = spec_.pattern(x, y0 + y);
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, id_, gc, uint16_t(w), uint16_t(n), 0, int16_t(y0),
                  0, 24, uint32_t(data.size() * 4), reinterpret_cast<const uint8_t*>(data.data()));
  }
  xcb_free_gc(c, gc);
  // Counted only after the round trip, so that a caller of wait_painted() finds the pixels already
  // drawn by the server.
  if (round_trip(c)) paints_++;
}

// `count` is a total since creation. To wait for a repaint, read paints() before causing it and
// pass that value plus one.
bool TestWindow::wait_painted(int count, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (paints_.load() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The position in the geometry reply is relative to the parent, which may be a window manager's
// frame, so the origin is translated to the root instead.
Result<Rect> TestWindow::root_rect() {
  xcb_connection_t* c = c_;
  auto g = x_reply<xcb_get_geometry_reply_t>(c, xcb_get_geometry_reply, xcb_get_geometry(c, id_));
  if (!g) return std::unexpected(g.error());
  auto t = x_reply<xcb_translate_coordinates_reply_t>(
      c, xcb_translate_coordinates_reply, xcb_translate_coordinates(c, id_, screen_->root, 0, 0));
  if (!t) return std::unexpected(t.error());
  return Rect{(*t)->dst_x, (*t)->dst_y, (*g)->width, (*g)->height};
}

Status TestWindow::destroy() {
  xcb_destroy_window(c_, id_);
  return round_trip(c_);
}
Status TestWindow::unmap() {
  xcb_unmap_window(c_, id_);
  return round_trip(c_);
}
Status TestWindow::map() {
  xcb_map_window(c_, id_);
  return round_trip(c_);
}
Status TestWindow::raise() {
  uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c_, id_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  return round_trip(c_);
}
Status TestWindow::set_wm_state_iconic() {
  // 3 is IconicState, and 0 means no icon window. The state is written before the unmap, so a
  // client that reacts to the unmap already finds it.
  uint32_t state[2] = {3, 0};
  xcb_atom_t a = atom(c_, "WM_STATE");
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, a, a, 32, 2, state);
  xcb_unmap_window(c_, id_);
  return round_trip(c_);
}
std::vector<uint8_t> TestWindow::keys_pressed() {
  std::lock_guard lock(keys_mu_);
  return keys_;
}

// The server refuses focus for a window that is not viewable, and the round trip does not report
// that, so map the window first.
Status TestWindow::set_focus() {
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, id_, XCB_CURRENT_TIME);
  return round_trip(c_);
}

// The windows belong to the group's connection and vanish when it closes. The atoms are fetched
// once up front, and a single round trip at the end covers all windows, which keeps large counts
// cheap.
Result<std::unique_ptr<WindowGroup>> WindowGroup::create(int count) {
  std::unique_ptr<WindowGroup> g(new WindowGroup());
  g->conn_ = std::make_unique<Conn>();
  CADREM_TRY(g->conn_->open());
  xcb_connection_t* c = g->conn_->c;
  const xcb_atom_t net_name = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING");
  for (int i = 0; i < count; ++i) {
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, 24, w, g->conn_->screen->root, int16_t(i), int16_t(i), 20, 20, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, g->conn_->screen->root_visual, 0, nullptr);
    std::string title = "w" + std::to_string(i);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_name, utf8, 8, title.size(), title.data());
    xcb_map_window(c, w);
    g->ids_.push_back(w);
  }
  CADREM_TRY(round_trip(c));
  return g;
}

// Defined here because Conn is incomplete in the header and unique_ptr needs the full type to
// delete it.
WindowGroup::~WindowGroup() = default;

// Replaces the whole list. The ids are passed straight from the vector as 32-bit items, and the
// property stays on the root after this connection closes.
Status set_client_list(const std::vector<WindowId>& windows) {
  Conn k;
  CADREM_TRY(k.open());
  xcb_change_property(k.c, XCB_PROP_MODE_REPLACE, k.screen->root, atom(k.c, "_NET_CLIENT_LIST"),
                      XCB_ATOM_WINDOW, 32, windows.size(), windows.data());
  return round_trip(k.c);
}

Status set_current_desktop(uint32_t desktop) {
  Conn k;
  CADREM_TRY(k.open());
  xcb_change_property(k.c, XCB_PROP_MODE_REPLACE, k.screen->root, atom(k.c, "_NET_CURRENT_DESKTOP"),
                      XCB_ATOM_CARDINAL, 32, 1, &desktop);
  return round_trip(k.c);
}

Result<std::unique_ptr<Input>> Input::open() {
  std::unique_ptr<Input> in(new Input());
  in->c_ = x_connect(nullptr, nullptr);
  if (xcb_connection_has_error(in->c_)) return fail(kDisplayUnavailable, "input connection");
  in->root_ = xcb_setup_roots_iterator(xcb_get_setup(in->c_)).data->root;
  // The version query doubles as a test that the server has XTEST at all.
  XPtr<xcb_test_get_version_reply_t> v(
      xcb_test_get_version_reply(in->c_, xcb_test_get_version(in->c_, 2, 2), nullptr));
  if (!v) return fail(kDisplayUnavailable, "no XTEST");
  return in;
}

Input::~Input() {
  if (c_) xcb_disconnect(c_);
}

// The detail 0 makes the motion absolute, in root coordinates.
Status Input::move(int x, int y) {
  xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, int16_t(x), int16_t(y), 0);
  return round_trip(c_);
}

// Press and release are separate, so a drag can be built as press, move, release.
Status Input::button(int b, bool press) {
  xcb_test_fake_input(c_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, uint8_t(b),
                      XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  return round_trip(c_);
}

Status Input::click(int b) {
  CADREM_TRY(button(b, true));
  return button(b, false);
}

Result<uint8_t> Input::keycode(uint32_t keysym) { return x_keycode(c_, keysym); }

// Sends only the key itself and adds no modifier; for a shifted symbol, press Shift_L first and
// release it afterwards.
Status Input::key(uint32_t keysym, bool press) {
  CADREM_ASSIGN(uint8_t code, keycode(keysym));
  xcb_test_fake_input(c_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE,
                      0, 0, 0);
  return round_trip(c_);
}

Status Input::tap(uint32_t keysym) {
  CADREM_TRY(key(keysym, true));
  return key(keysym, false);
}

// An image of the root includes the visible windows on it, but not the cursor. The top byte of a
// 32-bit pixel is padding at depth 24 and is masked off: 0xFF2C0821 gives 0x2C0821. A position
// outside the screen returns the server's error.
Result<uint32_t> root_pixel(int x, int y) {
  Conn k;
  CADREM_TRY(k.open());
  auto r =
      x_reply<xcb_get_image_reply_t>(k.c, xcb_get_image_reply,
                                     xcb_get_image(k.c, XCB_IMAGE_FORMAT_Z_PIXMAP, k.screen->root,
                                                   int16_t(x), int16_t(y), 1, 1, ~0u));
  if (!r) return std::unexpected(r.error());
  uint32_t p = 0;
  std::memcpy(&p, xcb_get_image_data(r->get()), 4);
  return p & 0xFFFFFF;
}

}  // namespace cadrem::platform::testing
