#include "shell/desktop/panel_shape.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace corvanti {

std::vector<ShapeBand> rounded_rectangle(int width, int height, int radius) {
  std::vector<ShapeBand> bands;
  if (width <= 0 || height <= 0) return bands;
  radius = std::clamp(radius, 0, std::min(width, height) / 2);
  // How far row `row` of a corner (0 at the outer edge) starts inside the
  // rectangle: the corner's circle at the height of the pixels' centres.
  const auto inset = [radius](int row) {
    const double dy = radius - (row + 0.5);
    return static_cast<int>(std::ceil(radius - std::sqrt(radius * radius - dy * dy) - 0.5));
  };
  // Equal rows next to each other share one band.
  auto add = [&bands, width](int y, int in, int rows) {
    if (!bands.empty() && bands.back().x == in && bands.back().y + bands.back().height == y) {
      bands.back().height += rows;
    } else {
      bands.push_back({in, y, width - 2 * in, rows});
    }
  };
  for (int row = 0; row < radius; ++row) add(row, inset(row), 1);
  if (height > 2 * radius) add(radius, 0, height - 2 * radius);
  for (int row = radius - 1; row >= 0; --row) add(height - 1 - row, inset(row), 1);
  return bands;
}

namespace {

struct RoundedShape {
  int radius = 0;
  int width = -1;
  int height = -1;
};

void follow_size(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* shape = static_cast<RoundedShape*>(data);
  if (allocation->width == shape->width && allocation->height == shape->height) return;
  shape->width = allocation->width;
  shape->height = allocation->height;
  cairo_region_t* region = cairo_region_create();
  for (const auto& band : rounded_rectangle(shape->width, shape->height, shape->radius)) {
    const cairo_rectangle_int_t rectangle{band.x, band.y, band.width, band.height};
    cairo_region_union_rectangle(region, &rectangle);
  }
  // Kept by GTK and set again whenever the window is realized anew.
  gtk_widget_shape_combine_region(widget, region);
  cairo_region_destroy(region);
}

void let_go(gpointer data, GClosure*) {
  std::unique_ptr<RoundedShape> owned(static_cast<RoundedShape*>(data));
}

// The window a compositor sees: the child of the root that holds `window`
// (the window manager's frame), or `window` itself where none frames it.
Window outermost(Display* display, Window window) {
  for (;;) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return window;
    if (children) XFree(children);
    if (parent == root || parent == None) return window;
    window = parent;
  }
}

// Compositors draw a window's shadow from its rectangle, whatever its shape:
// around the rounded card its square corners would show. Where the compositor
// takes the request (compton's and picom's _COMPTON_SHADOW, read from the
// outermost window), the card asks for none. The window manager makes a new
// frame at each showing, so it is asked at each mapping; the frame may go at
// any moment, and its errors are ignored.
gboolean ask_for_no_shadow(GtkWidget* widget, GdkEvent*, gpointer) {
  GdkWindow* native = gtk_widget_get_window(widget);
  if (!native || !GDK_IS_X11_WINDOW(native)) return FALSE;
  GdkDisplay* display = gdk_window_get_display(native);
  Display* xdisplay = GDK_WINDOW_XDISPLAY(native);
  gdk_x11_display_error_trap_push(display);
  const unsigned long none = 0;
  XChangeProperty(xdisplay, outermost(xdisplay, GDK_WINDOW_XID(native)),
                  gdk_x11_get_xatom_by_name_for_display(display, "_COMPTON_SHADOW"), XA_CARDINAL,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(&none), 1);
  gdk_x11_display_error_trap_pop_ignored(display);
  return FALSE;
}

}  // namespace

void shape_window_as_card(GtkWindow* window, int radius) {
  auto shape = std::make_unique<RoundedShape>();
  shape->radius = radius;
  g_signal_connect_data(window, "size-allocate", G_CALLBACK(&follow_size), shape.release(), &let_go,
                        GConnectFlags{});
  g_signal_connect(window, "map-event", G_CALLBACK(&ask_for_no_shadow), nullptr);
}

}  // namespace corvanti
