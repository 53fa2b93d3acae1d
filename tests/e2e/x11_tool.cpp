// The two-instance test's hands and eyes on the X screen ($DISPLAY):
//   x11_tool window RRGGBB X Y W H   maps an undecorated window filled with one colour, says
//                                    "shown <ms>" once it is drawn, then reads lines from standard
//                                    input: "RRGGBB" repaints it in that colour and says "shown
//                                    <ms>" (Unix time in ms once the server has it, comparable
//                                    with a browser's clock on the same machine); end of input
//                                    closes it
//   x11_tool window RRGGBB X Y W H TITLE  the same as an ordinary window of that title, which the
//                                    window manager frames and lists among the screen's windows
//   x11_tool grab FILE.png           writes the whole screen as a PNG
//   x11_tool pixel X Y               prints the pixel at X, Y as RRGGBB
//   x11_tool colours X Y W H         prints how many distinct colours that area holds
//   x11_tool find TITLE              prints "X Y W H" of the first top-level window so titled
//   x11_tool click X Y               moves the pointer there and clicks the first button
//   x11_tool type TEXT               types the ASCII text through XTest (a line feed as Return)
//   x11_tool saver                   prints the screen saver's time-out in seconds (0: none)
#include <png.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::cerr << "x11_tool: " << what << "\n";
  std::exit(1);
}

struct Conn {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  Conn() {
    int n = 0;
    c = xcb_connect(nullptr, &n);
    if (xcb_connection_has_error(c)) die("cannot open the display");
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < n; ++i) xcb_screen_next(&it);
    screen = it.data;
  }
  ~Conn() { xcb_disconnect(c); }
  // A round trip: everything sent before has been handled by the server.
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_atom_t atom(Conn& k, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(k.c, xcb_intern_atom(k.c, 0, std::strlen(name), name), nullptr),
      &std::free);
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

double unix_ms() {
  using namespace std::chrono;
  return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000;
}

uint32_t parse_colour(const std::string& text) {
  if (text.size() != 6 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    die("a colour is RRGGBB");
  return uint32_t(std::stoul(text, nullptr, 16));
}

int window(const std::vector<std::string>& a) {
  if (a.size() != 5 && a.size() != 6) die("window RRGGBB X Y W H [TITLE]");
  Conn k;
  uint32_t colour = parse_colour(a[0]);
  int x = std::stoi(a[1]), y = std::stoi(a[2]), w = std::stoi(a[3]), h = std::stoi(a[4]);
  const bool managed = a.size() == 6;
  xcb_window_t win = xcb_generate_id(k.c);
  // Override-redirect: the window manager neither moves nor decorates it. A managed one is the
  // kind of window a person shares by itself.
  uint32_t values[] = {colour, managed ? 0u : 1u, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(k.c, XCB_COPY_FROM_PARENT, win, k.screen->root, int16_t(x), int16_t(y),
                    uint16_t(w), uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    k.screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  const std::string title = managed ? a[5] : "cadrem-e2e-colour";
  xcb_change_property(k.c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      title.size(), title.data());
  if (managed) {
    const xcb_atom_t normal = atom(k, "_NET_WM_WINDOW_TYPE_NORMAL");
    xcb_change_property(k.c, XCB_PROP_MODE_REPLACE, win, atom(k, "_NET_WM_WINDOW_TYPE"),
                        XCB_ATOM_ATOM, 32, 1, &normal);
  }
  xcb_gcontext_t gc = xcb_generate_id(k.c);
  xcb_create_gc(k.c, gc, win, XCB_GC_FOREGROUND, &colour);
  xcb_map_window(k.c, win);
  auto paint = [&] {
    xcb_change_gc(k.c, gc, XCB_GC_FOREGROUND, &colour);
    xcb_change_window_attributes(k.c, win, XCB_CW_BACK_PIXEL, &colour);
    xcb_rectangle_t r{0, 0, uint16_t(w), uint16_t(h)};
    xcb_poly_fill_rectangle(k.c, win, gc, 1, &r);
    k.sync();
  };
  paint();
  std::printf("shown %.3f\n", unix_ms());
  std::fflush(stdout);
  // One loop over standard input and the server's events: exposures repaint the window.
  std::string pending;
  pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(k.c), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    bool expose = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(k.c)) {
      expose = expose || (e->response_type & 0x7f) == XCB_EXPOSE;
      std::free(e);
    }
    if (xcb_connection_has_error(k.c)) die("the display went away");
    if (expose) paint();
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    char buf[256];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::string line = pending.substr(0, end);
      if (line.empty()) continue;
      colour = parse_colour(line);
      paint();
      std::printf("shown %.3f\n", unix_ms());
      std::fflush(stdout);
    }
  }
  xcb_destroy_window(k.c, win);
  k.sync();
  return 0;
}

int grab(const std::vector<std::string>& a) {
  if (a.size() != 1) die("grab FILE.png");
  Conn k;
  int w = k.screen->width_in_pixels, h = k.screen->height_in_pixels;
  Reply<xcb_get_image_reply_t> img(
      xcb_get_image_reply(k.c,
                          xcb_get_image(k.c, XCB_IMAGE_FORMAT_Z_PIXMAP, k.screen->root, 0, 0,
                                        uint16_t(w), uint16_t(h), ~0u),
                          nullptr),
      &std::free);
  if (!img || img->depth != 24) die("cannot read the screen (depth 24 expected)");
  const uint8_t* data = xcb_get_image_data(img.get());
  int stride = xcb_get_image_data_length(img.get()) / h;
  FILE* f = std::fopen(a[0].c_str(), "wb");
  if (!f) die("cannot write " + a[0]);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) die("PNG encoding failed");
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t(w) * 3);
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = data + size_t(y) * stride;  // B, G, R, X per pixel
    for (int x = 0; x < w; ++x) {
      row[x * 3] = p[x * 4 + 2];
      row[x * 3 + 1] = p[x * 4 + 1];
      row[x * 3 + 2] = p[x * 4];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return 0;
}

int pixel(const std::vector<std::string>& a) {
  if (a.size() != 2) die("pixel X Y");
  Conn k;
  Reply<xcb_get_image_reply_t> img(
      xcb_get_image_reply(
          k.c,
          xcb_get_image(k.c, XCB_IMAGE_FORMAT_Z_PIXMAP, k.screen->root, int16_t(std::stoi(a[0])),
                        int16_t(std::stoi(a[1])), 1, 1, ~0u),
          nullptr),
      &std::free);
  if (!img) die("cannot read the screen");
  uint32_t p = 0;
  std::memcpy(&p, xcb_get_image_data(img.get()), 4);
  std::printf("%06x\n", p & 0xFFFFFF);
  return 0;
}

int saver(const std::vector<std::string>& a) {
  if (!a.empty()) die("saver");
  Conn k;
  Reply<xcb_get_screen_saver_reply_t> r(
      xcb_get_screen_saver_reply(k.c, xcb_get_screen_saver(k.c), nullptr), &std::free);
  if (!r) die("cannot read the screen saver");
  std::printf("%u\n", unsigned(r->timeout));
  return 0;
}

int colours(const std::vector<std::string>& a) {
  if (a.size() != 4) die("colours X Y W H");
  Conn k;
  const int w = std::stoi(a[2]), h = std::stoi(a[3]);
  Reply<xcb_get_image_reply_t> img(
      xcb_get_image_reply(
          k.c,
          xcb_get_image(k.c, XCB_IMAGE_FORMAT_Z_PIXMAP, k.screen->root, int16_t(std::stoi(a[0])),
                        int16_t(std::stoi(a[1])), uint16_t(w), uint16_t(h), ~0u),
          nullptr),
      &std::free);
  if (!img) die("cannot read the screen");
  const uint8_t* data = xcb_get_image_data(img.get());
  const int stride = xcb_get_image_data_length(img.get()) / h;
  std::vector<uint32_t> seen;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t p = 0;
      std::memcpy(&p, data + size_t(y) * stride + size_t(x) * 4, 4);
      seen.push_back(p & 0xFFFFFF);
    }
  }
  std::sort(seen.begin(), seen.end());
  std::printf("%zu\n", size_t(std::unique(seen.begin(), seen.end()) - seen.begin()));
  return 0;
}

std::string text_property(Conn& k, xcb_window_t w, xcb_atom_t prop) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(
          k.c, xcb_get_property(k.c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr),
      &std::free);
  if (!r) return "";
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                     size_t(xcb_get_property_value_length(r.get())));
}

// Depth first under the root: the window manager reparents clients into frames.
bool find_titled(Conn& k, xcb_window_t w, const std::string& title, xcb_atom_t net_name,
                 xcb_window_t* out) {
  if (text_property(k, w, net_name) == title || text_property(k, w, XCB_ATOM_WM_NAME) == title) {
    *out = w;
    return true;
  }
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(k.c, xcb_query_tree(k.c, w), nullptr),
                                     &std::free);
  if (!tree) return false;
  xcb_window_t* kids = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    if (find_titled(k, kids[i], title, net_name, out)) return true;
  }
  return false;
}

int find(const std::vector<std::string>& a) {
  if (a.size() != 1) die("find TITLE");
  Conn k;
  xcb_window_t w = 0;
  if (!find_titled(k, k.screen->root, a[0], atom(k, "_NET_WM_NAME"), &w)) return 1;
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(k.c, xcb_get_geometry(k.c, w), nullptr),
                                    &std::free);
  Reply<xcb_translate_coordinates_reply_t> t(
      xcb_translate_coordinates_reply(k.c, xcb_translate_coordinates(k.c, w, k.screen->root, 0, 0),
                                      nullptr),
      &std::free);
  if (!g || !t) return 1;
  std::printf("%d %d %d %d\n", t->dst_x, t->dst_y, g->width, g->height);
  return 0;
}

void fake(Conn& k, uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
  xcb_test_fake_input(k.c, type, detail, XCB_CURRENT_TIME, k.screen->root, x, y, 0);
  k.sync();
}

int click(const std::vector<std::string>& a) {
  if (a.size() != 2) die("click X Y");
  Conn k;
  fake(k, XCB_MOTION_NOTIFY, 0, int16_t(std::stoi(a[0])), int16_t(std::stoi(a[1])));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fake(k, XCB_BUTTON_PRESS, 1);
  fake(k, XCB_BUTTON_RELEASE, 1);
  return 0;
}

int type(const std::vector<std::string>& a) {
  if (a.size() != 1) die("type TEXT");
  Conn k;
  const xcb_setup_t* setup = xcb_get_setup(k.c);
  uint8_t first = setup->min_keycode, count = uint8_t(setup->max_keycode - first + 1);
  Reply<xcb_get_keyboard_mapping_reply_t> map(
      xcb_get_keyboard_mapping_reply(k.c, xcb_get_keyboard_mapping(k.c, first, count), nullptr),
      &std::free);
  if (!map) die("no keyboard mapping");
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  int per = map->keysyms_per_keycode;
  auto lookup = [&](xcb_keysym_t sym, uint8_t* code, bool* shift) {
    for (int i = 0; i < count; ++i) {
      for (int col = 0; col < std::min(per, 2); ++col) {
        if (syms[i * per + col] == sym) {
          *code = uint8_t(first + i);
          *shift = col == 1;
          return true;
        }
      }
    }
    return false;
  };
  uint8_t shift_code = 0;
  bool unused = false;
  if (!lookup(0xFFE1, &shift_code, &unused)) die("no Shift_L key");
  for (unsigned char ch : a[0]) {
    uint8_t code = 0;
    bool shift = false;
    const xcb_keysym_t sym = ch == '\n' ? 0xFF0D : ch;  // a line feed is Return
    if ((ch < 0x20 && ch != '\n') || ch > 0x7e || !lookup(sym, &code, &shift))
      die("cannot type " + std::string(1, char(ch)));
    if (shift) fake(k, XCB_KEY_PRESS, shift_code);
    fake(k, XCB_KEY_PRESS, code);
    fake(k, XCB_KEY_RELEASE, code);
    if (shift) fake(k, XCB_KEY_RELEASE, shift_code);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("window | grab | pixel | colours | find | click | type | saver");
  std::string cmd = argv[1];
  std::vector<std::string> a(argv + 2, argv + argc);
  if (cmd == "window") return window(a);
  if (cmd == "grab") return grab(a);
  if (cmd == "pixel") return pixel(a);
  if (cmd == "colours") return colours(a);
  if (cmd == "find") return find(a);
  if (cmd == "click") return click(a);
  if (cmd == "type") return type(a);
  if (cmd == "saver") return saver(a);
  die("unknown command " + cmd);
}
