/*
 * Draws the window icons with cairo and hands them out as pixbufs or as PNG bytes. Each size is
 * drawn afresh from proportions of its edge instead of being scaled from one picture. The PNG path
 * reuses the pixbuf list of the dark set and frees it afterwards.
 */
#include "desktop/shell/icons.h"

#include <cairo.h>
#include <gdk/gdk.h>

#include <cmath>

namespace cadrem::shell {

namespace {

struct Colour {
  double r, g, b;
};

// A rounded tile with an open ring: the mark reads at 16 pixels as well as at 256.
GdkPixbuf* draw(int size, Colour tile, Colour mark) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  double s = size;
  double radius = s * 0.22;
  // Starts without a current point, so no stray line leads into the first corner; cairo joins the
  // four arcs by straight edges.
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - radius, radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, s - radius, s - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, radius, s - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, radius, radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, tile.r, tile.g, tile.b);
  cairo_fill(cr);
  // At 16 pixels the width is 2.24; the floor of 2 would matter only below about 14.
  cairo_set_line_width(cr, std::max(2.0, s * 0.14));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_source_rgb(cr, mark.r, mark.g, mark.b);
  // Runs from 50.4 to 309.6 degrees, leaving the gap on the right, where the dot goes.
  cairo_arc(cr, s / 2, s / 2, s * 0.27, M_PI * 0.28, M_PI * 1.72);
  cairo_stroke(cr);
  cairo_arc(cr, s * 0.66, s / 2, std::max(1.0, s * 0.07), 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  // The pixbuf has its own copy of the pixels, so the surface can go.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace

GList* window_icons(bool light) {
  const Colour dark_tile{24 / 255.0, 24 / 255.0, 25 / 255.0};
  const Colour light_tile{0.96, 0.95, 0.93};
  const Colour accent{0.91, 0.55, 0.29};
  const Colour ink{0.13, 0.13, 0.14};
  GList* list = nullptr;
  for (int size : kIconSizes) {
    GdkPixbuf* p = light ? draw(size, light_tile, ink) : draw(size, dark_tile, accent);
    if (p) list = g_list_append(list, p);
  }
  return list;
}

std::vector<std::pair<int, std::string>> icon_pngs() {
  std::vector<std::pair<int, std::string>> out;
  GList* list = window_icons(false);
  for (GList* l = list; l != nullptr; l = l->next) {
    auto* p = static_cast<GdkPixbuf*>(l->data);
    gchar* buf = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(p, &buf, &size, "png", nullptr, nullptr)) {
      out.emplace_back(gdk_pixbuf_get_width(p), std::string(buf, size));
    }
    g_free(buf);
  }
  g_list_free_full(list, g_object_unref);
  return out;
}

}  // namespace cadrem::shell
