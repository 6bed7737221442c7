#include "shell/desktop/panel_shape.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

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
void ask_for_no_shadow(GdkWindow* native) {
  GdkDisplay* display = gdk_window_get_display(native);
  Display* xdisplay = GDK_WINDOW_XDISPLAY(native);
  gdk_x11_display_error_trap_push(display);
  const unsigned long none = 0;
  XChangeProperty(xdisplay, outermost(xdisplay, GDK_WINDOW_XID(native)),
                  gdk_x11_get_xatom_by_name_for_display(display, "_COMPTON_SHADOW"), XA_CARDINAL,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(&none), 1);
  gdk_x11_display_error_trap_pop_ignored(display);
}

// xcompmgr now and then takes a see-through window that its window manager
// has just framed for an opaque one: it keeps a square shadow under the frame
// and paints it around the card, for as long as that frame lives. A new
// value of the window's opacity property, which the window manager copies to
// the frame, makes it look at the frame again; a redraw of the desktop around
// the window then clears what it had painted there. The value is "fully
// opaque" (the window's own alpha stays its only see-through), set once the
// compositor watches the frame, and taken away at each hiding so that each
// frame sees it arrive.
class FrameWatch {
 public:
  explicit FrameWatch(GtkWidget* window) : window_(window) {}
  ~FrameWatch() { stop(); }
  FrameWatch(const FrameWatch&) = delete;
  FrameWatch& operator=(const FrameWatch&) = delete;

  void start() {
    stop();
    checks_ = 0;
    restated_ = false;
    source_ = g_timeout_add(kPeriodMs, &FrameWatch::tick, this);
  }

  void stop() {
    if (source_) g_source_remove(std::exchange(source_, 0));
  }

  // At each hiding: the next frame must see the property arrive.
  void forget(GdkWindow* native) {
    stop();
    if (!std::exchange(restated_, false)) return;
    XDeleteProperty(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), opacity_atom(native));
  }

 private:
  static constexpr guint kPeriodMs = 20;
  static constexpr int kChecks = 100;       // two seconds
  static constexpr int kRedrawMargin = 64;  // beyond the widest usual shadow

  static Atom opacity_atom(GdkWindow* native) {
    return gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(native),
                                                 "_NET_WM_WINDOW_OPACITY");
  }

  static gboolean tick(gpointer data) {
    auto* self = static_cast<FrameWatch*>(data);
    if (self->check() && ++self->checks_ < kChecks) return G_SOURCE_CONTINUE;
    self->source_ = 0;
    return G_SOURCE_REMOVE;
  }

  // Whether to look again. The frame belongs to the window manager and may go
  // at any moment: its errors are ignored.
  bool check() {
    GdkWindow* native = gtk_widget_get_window(window_);
    if (!native || !GDK_IS_X11_WINDOW(native)) return false;
    GdkDisplay* display = gdk_window_get_display(native);
    gdk_x11_display_error_trap_push(display);
    const bool again =
        check(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), opacity_atom(native));
    gdk_x11_display_error_trap_pop_ignored(display);
    return again;
  }

  bool check(Display* display, Window own, Atom opacity) {
    Window root = None;
    Window frame = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, own, &root, &frame, &children, &count)) return false;
    if (children) XFree(children);
    if (frame == root) return false;  // not framed
    XWindowAttributes frame_attributes;
    if (!XGetWindowAttributes(display, frame, &frame_attributes)) return true;
    if (!restated_) {
      // Window managers do not watch their frames' properties; a compositor
      // starts to once the frame is shown.
      if (!(frame_attributes.all_event_masks & PropertyChangeMask)) return true;
      const unsigned long opaque = 0xffffffffUL;
      XChangeProperty(display, own, opacity, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&opaque), 1);
      restated_ = true;
      return true;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* value = nullptr;
    const bool copied = XGetWindowProperty(display, frame, opacity, 0, 1, False, XA_CARDINAL, &type,
                                           &format, &items, &after, &value) == Success &&
                        items == 1;
    if (value) XFree(value);
    if (!copied) return true;
    int x = 0;
    int y = 0;
    Window child = None;
    if (!XTranslateCoordinates(display, frame, root, 0, 0, &x, &y, &child)) return false;
    XClearArea(display, root, x - kRedrawMargin, y - kRedrawMargin,
               static_cast<unsigned>(frame_attributes.width + 2 * kRedrawMargin),
               static_cast<unsigned>(frame_attributes.height + 2 * kRedrawMargin), True);
    return false;
  }

  GtkWidget* window_;
  guint source_ = 0;
  int checks_ = 0;
  bool restated_ = false;
};

// Whether the desktop shows through the window: a composited screen and a
// visual with alpha.
bool see_through(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  return gdk_screen_is_composited(screen) &&
         gtk_widget_get_visual(window) == gdk_screen_get_rgba_visual(screen);
}

gboolean mapped(GtkWidget* widget, GdkEvent*, gpointer data) {
  GdkWindow* native = gtk_widget_get_window(widget);
  if (!native || !GDK_IS_X11_WINDOW(native)) return FALSE;
  ask_for_no_shadow(native);
  if (see_through(widget)) static_cast<FrameWatch*>(data)->start();
  return FALSE;
}

gboolean unmapped(GtkWidget* widget, GdkEvent*, gpointer data) {
  GdkWindow* native = gtk_widget_get_window(widget);
  auto* watch = static_cast<FrameWatch*>(data);
  if (native && GDK_IS_X11_WINDOW(native)) {
    watch->forget(native);
  } else {
    watch->stop();
  }
  return FALSE;
}

}  // namespace

void shape_window_as_card(GtkWindow* window, int radius) {
  auto shape = std::make_unique<RoundedShape>();
  shape->radius = radius;
  g_signal_connect_data(window, "size-allocate", G_CALLBACK(&follow_size), shape.release(), &let_go,
                        GConnectFlags{});
  // The watch lives as long as the window.
  auto owned = std::make_unique<FrameWatch>(GTK_WIDGET(window));
  FrameWatch* watch = owned.get();
  g_object_set_data_full(
      G_OBJECT(window), "corvanti-frame-watch", owned.release(),
      [](gpointer data) { std::unique_ptr<FrameWatch> owner(static_cast<FrameWatch*>(data)); });
  g_signal_connect(window, "map-event", G_CALLBACK(&mapped), watch);
  g_signal_connect(window, "unmap-event", G_CALLBACK(&unmapped), watch);
}

}  // namespace corvanti
