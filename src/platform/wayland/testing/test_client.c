/* A Wayland client for the tests: one full-screen xdg-shell window painted in one colour through
 * wl_shm, optionally alternating with its inverse on every frame, that reports on stdout what it
 * gets: "ready W H", "keyboard", "focus", "motion X Y", "button CODE STATE", "axis AXIS STEPS",
 * "key CODE STATE". Over it the pointer is a 16 × 16 magenta square with its hot spot at the
 * top-left corner, so that a picture of the screen shows where the pointer is. Commands on stdin:
 * "colour RRGGBB", "animate 0|1", "split 0|1" (the right half in the inverse colour), "grid FPS"
 * (a grid of 24-pixel cells whose colours all change FPS times a second, by the clock as the
 * screen benchmark's X11 painter paints them; 0 stops it), "quit". */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

/* One of two drawing buffers in shared memory. `busy` is set when the buffer is attached and
   cleared by the compositor's release; in between, the pixels must not be written. */
struct buffer {
  struct wl_buffer* wl;
  uint32_t* pixels;
  int busy;
};

static struct wl_display* display;
static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct xdg_wm_base* wm_base;
static struct wl_seat* seat;
static struct wl_pointer* pointer;
static struct wl_keyboard* keyboard;
static struct wl_surface* surface;
static struct xdg_surface* xsurface;
static struct xdg_toplevel* toplevel;
static struct buffer buffers[2];
/* `flip` selects the inverse colour while animating, `grid` holds the frames per second with 0 for
   off, and `ready` keeps the "ready" line from being said twice. */
static int width, height, ready, animate, flip, split, grid, running = 1;
static uint32_t grid_frame;
static int64_t grid_next_ms; /* when the grid's next frame is due, CLOCK_MONOTONIC */
static uint32_t colour = 0x3366cc;
static struct wl_callback* frame_cb;
static struct wl_surface* cursor_surface;
enum { kCursorSide = 16 };

static void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  /* Stdout to a pipe is buffered in blocks; without the flush a line would sit here while the test
     waits for it. */
  fflush(stdout);
}

static void buffer_release(void* data, struct wl_buffer* b) {
  (void)b;
  ((struct buffer*)data)->busy = 0;
}
static const struct wl_buffer_listener buffer_listener = {buffer_release};

/* Both buffers lie in one memory file, the second starting at `size`: 1280 × 720 × 4 is 3686400
   bytes, and the file is twice that. Returns -1 when the file or the mapping fails. */
static int make_buffers(void) {
  size_t size = (size_t)width * height * 4;
  int fd = memfd_create("cadrem-test-client", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, (off_t)(size * 2)) != 0) return -1;
  uint8_t* mem = mmap(NULL, size * 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) return -1;
  struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, (int32_t)(size * 2));
  for (int i = 0; i < 2; ++i) {
    buffers[i].wl = wl_shm_pool_create_buffer(pool, (int32_t)(size * i), width, height, width * 4,
                                              WL_SHM_FORMAT_XRGB8888);
    buffers[i].pixels = (uint32_t*)(mem + size * i);
    wl_buffer_add_listener(buffers[i].wl, &buffer_listener, &buffers[i]);
  }
  /* The buffers keep the pool's memory alive on the compositor's side, and the mapping outlives
     its descriptor, so both can go now. */
  wl_shm_pool_destroy(pool);
  close(fd);
  return 0;
}

static void make_cursor(void) {
  const int side = kCursorSide;
  const size_t size = (size_t)side * side * 4;
  int fd = memfd_create("cadrem-test-cursor", MFD_CLOEXEC);
  /* A failure leaves `cursor_surface` null. p_enter() then sets no cursor, and the client runs on
     without its square. */
  if (fd < 0 || ftruncate(fd, (off_t)size) != 0) return;
  uint32_t* px = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (px == MAP_FAILED) return;
  /* Opaque magenta in ARGB: alpha, red and blue full, green zero. */
  for (int i = 0; i < side * side; ++i) px[i] = 0xffff00ff;
  struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, (int32_t)size);
  struct wl_buffer* b =
      wl_shm_pool_create_buffer(pool, 0, side, side, side * 4, WL_SHM_FORMAT_ARGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  cursor_surface = wl_compositor_create_surface(compositor);
  wl_surface_attach(cursor_surface, b, 0, 0);
  wl_surface_damage(cursor_surface, 0, 0, side, side);
  wl_surface_commit(cursor_surface);
}

static int64_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void draw(void);

static void frame_done(void* data, struct wl_callback* cb, uint32_t t) {
  (void)data;
  (void)t;
  wl_callback_destroy(cb);
  /* Cleared before draw(), which asks for the next callback only when none is outstanding. This is
     what keeps the animation going from frame to frame. */
  frame_cb = NULL;
  if (animate) {
    flip = !flip;
    draw();
  }
}
static const struct wl_callback_listener frame_listener = {frame_done};

static void draw(void) {
  /* With both buffers held there is nothing to paint into: the call returns without a commit, and
     the changed settings show at the next draw that finds a free buffer. */
  struct buffer* b = !buffers[0].busy ? &buffers[0] : !buffers[1].busy ? &buffers[1] : NULL;
  if (!b) return;
  /* The inverse flips the 24 colour bits: 0x3366cc becomes 0xcc9933. With `split` and `flip` both
     on, the left half is 0xcc9933 and the right half is back to 0x3366cc. */
  uint32_t c = flip ? (~colour & 0xffffff) : colour;
  uint32_t right = split ? (~c & 0xffffff) : c;
  for (int y = 0; y < height; ++y) {
    uint32_t* row = b->pixels + (size_t)y * width;
    if (grid) {
      /* The same colours as the benchmark's X11 painter and its baseline's frames. */
      for (int x = 0; x < width; ++x) {
        /* Integer division rounds down to the cell's corner: x = 30 gives 24, so pixels 24 to 47
           share a value. `grid_frame` enters the product, which gives the cells new colours at
           each step. */
        const int cx = x / 24 * 24, cy = y / 24 * 24;
        row[x] = ((uint32_t)(cx * 7 + cy * 13) + grid_frame * 40503u) * 2654435761u & 0xffffff;
      }
    } else {
      for (int x = 0; x < width; ++x) row[x] = x < width / 2 ? c : right;
    }
  }
  b->busy = 1;
  wl_surface_attach(surface, b->wl, 0, 0);
  wl_surface_damage(surface, 0, 0, width, height);
  /* The callback belongs to the commit that follows, so it has to be requested before it. */
  if (animate && !frame_cb) {
    frame_cb = wl_surface_frame(surface);
    wl_callback_add_listener(frame_cb, &frame_listener, NULL);
  }
  wl_surface_commit(surface);
}

static void xsurface_configure(void* data, struct xdg_surface* s, uint32_t serial) {
  (void)data;
  /* A configure has to be acknowledged before the commit that answers it, which draw() makes
     below. */
  xdg_surface_ack_configure(s, serial);
  if (!buffers[0].wl) {
    /* The toplevel's configure comes before this event and may have set the size; 0 × 0 leaves the
       choice to the client. */
    if (width <= 0 || height <= 0) width = 1280, height = 720;
    if (make_buffers() != 0) {
      say("error buffers");
      exit(1);
    }
  }
  draw();
  /* Said once, after the first draw. WaylandClient::start() waits for this line. */
  if (!ready) {
    ready = 1;
    say("ready %d %d", width, height);
  }
}
static const struct xdg_surface_listener xsurface_listener = {xsurface_configure};

static void toplevel_configure(void* data, struct xdg_toplevel* t, int32_t w, int32_t h,
                               struct wl_array* states) {
  (void)data;
  (void)t;
  (void)states;
  /* The size is fixed by the first configure that names one. */
  if (!buffers[0].wl && w > 0 && h > 0) width = w, height = h;
}
static void toplevel_close(void* data, struct xdg_toplevel* t) {
  (void)data;
  (void)t;
  running = 0;
}
static const struct xdg_toplevel_listener toplevel_listener = {toplevel_configure, toplevel_close};

static void wm_ping(void* data, struct xdg_wm_base* b, uint32_t serial) {
  (void)data;
  /* Without the answer a compositor may treat the window as hung. */
  xdg_wm_base_pong(b, serial);
}
static const struct xdg_wm_base_listener wm_listener = {wm_ping};

static void p_enter(void* d, struct wl_pointer* p, uint32_t s, struct wl_surface* sf, wl_fixed_t x,
                    wl_fixed_t y) {
  (void)d, (void)sf;
  /* The cursor has to be set on each entry, with that entry's serial; the compositor ignores an
     outdated one. */
  if (cursor_surface) wl_pointer_set_cursor(p, s, cursor_surface, 0, 0);
  /* Entering carries a position of its own, reported like a motion so that a pointer that lands
     here and stays still is seen too. */
  say("motion %d %d", wl_fixed_to_int(x), wl_fixed_to_int(y));
}
static void p_leave(void* d, struct wl_pointer* p, uint32_t s, struct wl_surface* sf) {
  (void)d, (void)p, (void)s, (void)sf;
}
static void p_motion(void* d, struct wl_pointer* p, uint32_t t, wl_fixed_t x, wl_fixed_t y) {
  (void)d, (void)p, (void)t;
  say("motion %d %d", wl_fixed_to_int(x), wl_fixed_to_int(y));
}
static void p_button(void* d, struct wl_pointer* p, uint32_t s, uint32_t t, uint32_t button,
                     uint32_t state) {
  (void)d, (void)p, (void)s, (void)t;
  say("button %u %u", button, state);
}
static void p_axis(void* d, struct wl_pointer* p, uint32_t t, uint32_t axis, wl_fixed_t v) {
  (void)d, (void)p, (void)t;
  /* Reports the direction alone: 15.0 gives 1 and -15.0 gives -1. The conversion cuts off the
     fraction, so a step smaller than one unit gives 0. */
  say("axis %u %d", axis, wl_fixed_to_int(v) > 0 ? 1 : wl_fixed_to_int(v) < 0 ? -1 : 0);
}
static void p_frame(void* d, struct wl_pointer* p) { (void)d, (void)p; }
static void p_axis_source(void* d, struct wl_pointer* p, uint32_t s) { (void)d, (void)p, (void)s; }
static void p_axis_stop(void* d, struct wl_pointer* p, uint32_t t, uint32_t a) {
  (void)d, (void)p, (void)t, (void)a;
}
static void p_axis_discrete(void* d, struct wl_pointer* p, uint32_t a, int32_t v) {
  (void)d, (void)p, (void)a, (void)v;
}
/* The order is the protocol's event order. The handlers that do nothing are needed as well, since
   libwayland aborts on an event whose entry is null. */
static const struct wl_pointer_listener pointer_listener = {
    p_enter, p_leave, p_motion, p_button, p_axis, p_frame, p_axis_source, p_axis_stop,
    p_axis_discrete};

static void k_keymap(void* d, struct wl_keyboard* k, uint32_t f, int32_t fd, uint32_t size) {
  (void)d, (void)k, (void)f, (void)size;
  /* The descriptor belongs to the receiver and would leak if left open. */
  close(fd);
}
static void k_enter(void* d, struct wl_keyboard* k, uint32_t s, struct wl_surface* sf,
                    struct wl_array* keys) {
  (void)d, (void)k, (void)s, (void)sf, (void)keys;
  say("focus");
}
static void k_leave(void* d, struct wl_keyboard* k, uint32_t s, struct wl_surface* sf) {
  (void)d, (void)k, (void)s, (void)sf;
  say("unfocus");
}
static void k_key(void* d, struct wl_keyboard* k, uint32_t s, uint32_t t, uint32_t key,
                  uint32_t state) {
  (void)d, (void)k, (void)s, (void)t;
  say("key %u %u", key, state);
}
static void k_modifiers(void* d, struct wl_keyboard* k, uint32_t s, uint32_t a, uint32_t b,
                        uint32_t c, uint32_t g) {
  (void)d, (void)k, (void)s, (void)a, (void)b, (void)c, (void)g;
}
static void k_repeat(void* d, struct wl_keyboard* k, int32_t r, int32_t delay) {
  (void)d, (void)k, (void)r, (void)delay;
}
static const struct wl_keyboard_listener keyboard_listener = {k_keymap, k_enter,     k_leave,
                                                              k_key,    k_modifiers, k_repeat};

static void seat_caps(void* d, struct wl_seat* s, uint32_t caps) {
  (void)d;
  /* Capabilities can be announced more than once; the null check keeps a second announcement from
     creating another pointer. */
  if ((caps & WL_SEAT_CAPABILITY_POINTER) && !pointer) {
    pointer = wl_seat_get_pointer(s);
    wl_pointer_add_listener(pointer, &pointer_listener, NULL);
    say("pointer");
  }
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !keyboard) {
    keyboard = wl_seat_get_keyboard(s);
    wl_keyboard_add_listener(keyboard, &keyboard_listener, NULL);
    say("keyboard");
  }
}
static void seat_name(void* d, struct wl_seat* s, const char* n) { (void)d, (void)s, (void)n; }
static const struct wl_seat_listener seat_listener = {seat_caps, seat_name};

static void global(void* d, struct wl_registry* r, uint32_t name, const char* iface, uint32_t v) {
  (void)d;
  if (strcmp(iface, wl_compositor_interface.name) == 0) {
    compositor = wl_registry_bind(r, name, &wl_compositor_interface, 4);
  } else if (strcmp(iface, wl_shm_interface.name) == 0) {
    shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
  } else if (strcmp(iface, xdg_wm_base_interface.name) == 0) {
    wm_base = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
    xdg_wm_base_add_listener(wm_base, &wm_listener, NULL);
  } else if (strcmp(iface, wl_seat_interface.name) == 0) {
    /* Version 5 is the last whose pointer events the listener table covers; a higher one could
       send events without an entry there. */
    seat = wl_registry_bind(r, name, &wl_seat_interface, v < 5 ? v : 5);
    wl_seat_add_listener(seat, &seat_listener, NULL);
  }
}
static void global_remove(void* d, struct wl_registry* r, uint32_t n) { (void)d, (void)r, (void)n; }
static const struct wl_registry_listener registry_listener = {global, global_remove};

static void command(char* line) {
  unsigned c;
  int a;
  if (sscanf(line, "colour %x", &c) == 1) {
    colour = c & 0xffffff;
    /* Back to the plain phase, so that the picture shows the colour just named and not its
       inverse. */
    flip = 0;
    draw();
  } else if (sscanf(line, "animate %d", &a) == 1) {
    animate = a;
    flip = 0;
    draw();
  } else if (sscanf(line, "grid %d", &a) == 1) {
    grid = a > 0 ? a : 0;
    /* Due at once, so the main loop moves to the next grid frame in its coming pass. */
    grid_next_ms = now_ms();
    draw();
  } else if (sscanf(line, "split %d", &a) == 1) {
    split = a;
    draw();
  } else if (strncmp(line, "quit", 4) == 0) {
    running = 0;
  }
}

int main(int argc, char** argv) {
  if (argc > 1) colour = (uint32_t)strtoul(argv[1], NULL, 16) & 0xffffff;
  display = wl_display_connect(NULL);
  if (!display) {
    say("error connect");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  /* Waits until the compositor has handled the registry request, so the globals it announces are
     bound before they are checked. */
  wl_display_roundtrip(display);
  if (!compositor || !shm || !wm_base) {
    say("error globals");
    return 1;
  }
  make_cursor();
  surface = wl_compositor_create_surface(compositor);
  xsurface = xdg_wm_base_get_xdg_surface(wm_base, surface);
  xdg_surface_add_listener(xsurface, &xsurface_listener, NULL);
  toplevel = xdg_surface_get_toplevel(xsurface);
  xdg_toplevel_add_listener(toplevel, &toplevel_listener, NULL);
  xdg_toplevel_set_title(toplevel, "cadrem test client");
  xdg_toplevel_set_fullscreen(toplevel, NULL);
  /* A first commit without a buffer asks for the configure events; painting starts in
     xsurface_configure(), as a buffer attached earlier is a protocol error. */
  wl_surface_commit(surface);
  char line[256];
  size_t used = 0;
  /* Each pass first dispatches queued events, because a read can be prepared only on an empty
     queue. A prepared read must then be ended by either wl_display_read_events() or
     wl_display_cancel_read(). */
  while (running) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    /* Sends the requests made so far before sleeping; otherwise the compositor would not see them
       and might have nothing to answer. */
    wl_display_flush(display);
    struct pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {0, POLLIN, 0}};
    /* -1 sleeps until an event or a command comes; a running grid shortens that to the time left
       until its next frame. */
    int timeout = -1;
    if (grid) {
      const int64_t left = grid_next_ms - now_ms();
      timeout = left > 0 ? (int)left : 0;
    }
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
      wl_display_cancel_read(display);
      break;
    }
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(display) < 0) break;
    } else {
      wl_display_cancel_read(display);
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) break;
    wl_display_dispatch_pending(display);
    if (grid && now_ms() >= grid_next_ms) {
      ++grid_frame;
      draw(); /* skipped while the compositor holds both buffers */
      grid_next_ms += 1000 / grid;
      /* After a delay the schedule restarts from now instead of catching up in a burst. At 10
         frames a second, a frame due at 1000 ms and handled at 1350 would be followed by one at
         1100, so the next is set to 1450. */
      if (grid_next_ms < now_ms()) grid_next_ms = now_ms() + 1000 / grid;
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(0, line + used, sizeof line - 1 - used);
      /* The end of the input ends the client, which is how WaylandClient's destructor stops it. */
      if (n <= 0) break;
      used += (size_t)n;
      line[used] = '\0';
      char* nl;
      while ((nl = strchr(line, '\n'))) {
        *nl = '\0';
        command(line);
        /* For "grid 5" the newline is at index 6, so `off` is 7. The move takes the closing zero
           along, which keeps strchr() within the text. */
        size_t off = (size_t)(nl + 1 - line);
        memmove(line, line + off, used - off + 1);
        used -= off;
      }
      /* A full buffer without a newline is dropped. Otherwise the next read would ask for 0 bytes,
         return 0 and look like the end of the input. */
      if (used == sizeof line - 1) used = 0;
    }
  }
  wl_display_disconnect(display);
  return 0;
}
