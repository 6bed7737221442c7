#include "shell/desktop/desktop_panel.hpp"

#include <cairo-xlib.h>
#include <gdk/gdkx.h>

#include <memory>
#include <utility>

#include "shell/core/linux_texts.hpp"
#include "vocabulary/bridge_contract.h"

namespace corvanti {
namespace {

struct CairoDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};

// X paints a window's background the moment the window maps, and the program
// draws only when the window manager has mapped it and X has asked: a frame
// of black (or of the desktop) in between. The page's last frame becomes the
// background, so that the window's first frame is the page. A see-through
// window (WebKit composites it itself) keeps no usable last frame while
// unseen: it starts empty, which shows nothing on a composited screen.
void lay_page_under_window(GtkWidget* window, GtkWidget* page, bool see_through) {
  GdkWindow* native = gtk_widget_get_window(window);
  if (!native || !GDK_IS_X11_WINDOW(native)) return;
  Display* display = GDK_WINDOW_XDISPLAY(native);
  const Window xid = GDK_WINDOW_XID(native);
  if (see_through || !gtk_widget_get_mapped(page)) {
    // Not a frame from before the screen was composited.
    XSetWindowBackgroundPixmap(display, xid, None);
    return;
  }
  const int width = gdk_window_get_width(native);
  const int height = gdk_window_get_height(native);
  if (width <= 0 || height <= 0) return;
  GdkVisual* visual = gdk_window_get_visual(native);
  const Pixmap pixmap =
      XCreatePixmap(display, xid, static_cast<unsigned>(width), static_cast<unsigned>(height),
                    static_cast<unsigned>(gdk_visual_get_depth(visual)));
  {
    const std::unique_ptr<cairo_surface_t, CairoDeleter> surface(
        cairo_xlib_surface_create(display, pixmap, GDK_VISUAL_XVISUAL(visual), width, height));
    const std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
    // The window's own ground first, as its draw handler lays it.
    GdkRGBA ground{0, 0, 0, 1};
    webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(page), &ground);
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    gdk_cairo_set_source_rgba(cr.get(), &ground);
    cairo_paint(cr.get());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
    // A window allocates its page's size only while it shows: a page that
    // asked for a new allocation while unseen (its process started again)
    // would draw nothing. It gets the size it has.
    GtkAllocation allocation;
    gtk_widget_get_allocation(page, &allocation);
    gtk_widget_get_preferred_size(page, nullptr, nullptr);
    gtk_widget_size_allocate(page, &allocation);
    gtk_widget_draw(page, cr.get());
    cairo_surface_flush(surface.get());
  }
  // The window holds the pixmap from here on; the next showing replaces it.
  XSetWindowBackgroundPixmap(display, xid, pixmap);
  XFreePixmap(display, pixmap);
}

// What the user does to the page, as against what happens to it (pointer
// motion and crossings, focus, drawing).
bool is_input(GdkEventType type) {
  switch (type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_SCROLL:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
    case GDK_TOUCHPAD_SWIPE:
    case GDK_TOUCHPAD_PINCH:
      return true;
    default:
      return false;
  }
}

}  // namespace

void DesktopPanel::attach(webview::WebView& view, AppState& state, const Log& log, Clock& clock,
                          std::chrono::milliseconds page_bound) {
  view_ = &view;
  state_ = &state;
  log_ = &log;
  clock_ = &clock;
  GtkWidget* window = GTK_WIDGET(view.window());
  GdkDisplay* display = gtk_widget_get_display(window);
  if (GDK_IS_X11_DISPLAY(display)) keyboard_ = std::make_unique<XKeyboardReturn>(display);
  g_signal_connect(window, "delete-event", G_CALLBACK(&DesktopPanel::on_delete), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&DesktopPanel::on_focus_out), this);
  // Before the page sees the key: Escape works whether the page answers or not.
  g_signal_connect(window, "key-press-event", G_CALLBACK(&DesktopPanel::on_key_press), this);
  // Before WebKit's own handlers: a page that is not ready takes no input.
  g_signal_connect(view.view(), "event", G_CALLBACK(&DesktopPanel::on_page_input), this);
  gate_ = std::make_unique<ShowGate>(nullptr, page_bound, log, [this] { raise_now(); });
  page_life_ = std::make_unique<PageLife>(log);
  view.on_process_ended([this](std::string_view reason) { page_ended(reason); });
  view.on_unresponsive([this] { page_not_answering(); });
  // From the start, so that the page has long been shown to itself when it
  // learns that it opens: it then tells of a drawn frame, not of one to come.
  // A see-through page draws nothing unseen: it stays hidden until it shows,
  // and says it is ready once it has the settings and how it opens.
  if (!view.see_through()) map_page_unseen();
}

std::optional<bool> DesktopPanel::is_visible() const {
  if (!view_) return std::nullopt;
  return gtk_widget_get_visible(GTK_WIDGET(view_->window())) != FALSE;
}

bool DesktopPanel::show() {
  if (!view_) return false;
  GtkWidget* window = GTK_WIDGET(view_->window());
  if (!gtk_widget_get_visible(window)) {
    if (!view_->see_through()) map_page_unseen();
    lay_page_under_window(window, GTK_WIDGET(view_->view()), view_->see_through());
  }
  gtk_widget_show(window);
  return true;
}

void DesktopPanel::map_page_unseen() {
  GtkWidget* window = GTK_WIDGET(view_->window());
  GtkWidget* page = GTK_WIDGET(view_->view());
  gtk_widget_realize(window);
  if (!gtk_widget_get_mapped(page)) gtk_widget_map(page);
}

bool DesktopPanel::hide() {
  if (!view_) return false;
  GtkWidget* window = GTK_WIDGET(view_->window());
  // Wins over a showing that waits for the page.
  gate_->drop();
  GdkWindow* native = gtk_widget_get_window(window);
  const bool x11 = keyboard_ && native && GDK_IS_X11_WINDOW(native);
  // Asked by the X server, not by GTK: a menu of ours (the tray's) takes
  // GTK's focus with its grab while the keyboard stays with the panel.
  const bool was_visible = gtk_widget_get_visible(window) != FALSE;
  const bool had_keyboard = x11 && was_visible && keyboard_->holds_focus(GDK_WINDOW_XID(native));
  gtk_widget_hide(window);
  // A ready page that was shown may have been given input it has not taken
  // yet (a click on a frozen card): unless it answers at once, it is ended
  // with that input, rather than act on it at the next showing.
  if (was_visible && gate_->ready() && std::exchange(input_given_, false)) {
    view_->check_answers(kPageAnswerBound);
  }
  if (!x11) return true;
  if (had_keyboard) {
    // After the unmap, in the same stream of requests: the window manager
    // has made its own choice for the keyboard by the time it reads ours.
    keyboard_->give_back(gdk_x11_get_server_time(native));
  } else {
    // The user put the keyboard elsewhere (a click into another window): it
    // stays there.
    keyboard_->forget();
  }
  return true;
}

void DesktopPanel::tell_page_pointer_left() {
  GtkWidget* page = GTK_WIDGET(view_->view());
  GdkWindow* native = gtk_widget_get_window(page);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(page));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (native && pointer && gtk_widget_get_mapped(page)) {
    GdkEvent* leave = gdk_event_new(GDK_LEAVE_NOTIFY);
    leave->crossing.window = GDK_WINDOW(g_object_ref(native));
    leave->crossing.send_event = TRUE;
    leave->crossing.time = GDK_CURRENT_TIME;
    leave->crossing.x = -1;
    leave->crossing.y = -1;
    leave->crossing.mode = GDK_CROSSING_NORMAL;
    leave->crossing.detail = GDK_NOTIFY_ANCESTOR;
    gdk_event_set_device(leave, pointer);
    gtk_widget_event(page, leave);
    gdk_event_free(leave);
  }
}

std::vector<Window> DesktopPanel::own_windows() const {
  std::vector<Window> own;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* at = toplevels; at; at = at->next) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(at->data));
    if (native && GDK_IS_X11_WINDOW(native)) own.push_back(GDK_WINDOW_XID(native));
  }
  g_list_free(toplevels);
  return own;
}

void DesktopPanel::give_back_keyboard_before_leaving() {
  if (!view_ || is_visible() != true) return;
  hide();
  // Everything must reach the server before the connection ends with the
  // program.
  gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(view_->window())));
}

bool DesktopPanel::centre() {
  if (!view_) return false;
  GtkWindow* window = view_->window();
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native)
                               : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return true;
}

bool DesktopPanel::to_front() {
  if (!view_) return false;
  GtkWindow* window = view_->window();
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  // The X server's time, so that focus-stealing prevention lets a raise that
  // comes from another program (a second launch) through.
  guint32 stamp = GDK_CURRENT_TIME;
  if (native && GDK_IS_X11_WINDOW(native)) stamp = gdk_x11_get_server_time(native);
  gtk_window_present_with_time(window, stamp);
  gtk_widget_grab_focus(GTK_WIDGET(view_->view()));
  return true;
}

bool DesktopPanel::emit(std::string_view event, const Json& payload) {
  if (!view_) return false;
  view_->emit(std::string(event), payload);
  return true;
}

bool DesktopPanel::page_ready() {
  if (!gate_) return false;
  gate_->page_ready();
  return true;
}

void DesktopPanel::float_above_everything() {
  if (!view_) return;
  GtkWindow* window = view_->window();
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_stick(window);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
}

void DesktopPanel::make_window_a_panel() {
  if (!view_) {
    log_->log_error("Panel", kPanelSetupFailedText);
    return;
  }
  float_above_everything();
  log_->info(kPanelFloatingText);
}

void DesktopPanel::raise_panel_on_main() {
  if (!view_) {
    if (log_) log_->log_error("Panel", "no window named 'main'");
    return;
  }
  if (page_life_->showing() == PageLife::Showing::kReloadFirst) load_page_again();
  if (!gate_->open() && !gate_->holding()) {
    // The page draws itself as opened (its close button) and with the
    // settings, unseen, and says so (page_ready).
    emit("panel-opened", "center");
  }
  gate_->request();
}

void DesktopPanel::page_ended(std::string_view reason) {
  const bool was_shown = is_visible() == true || gate_->holding();
  gate_->page_lost();
  // No empty card, nor the new page half built, on screen; the keyboard goes
  // back as at any hiding.
  hide();
  if (!page_life_->ended(reason, clock_->now())) return;
  // Shown again as it was once the new page has drawn itself and said so.
  if (was_shown) gate_->request();
  load_page_again();
}

void DesktopPanel::page_not_answering() {
  log_->log_error("Panel", "its page did not answer - ending its process");
  view_->end_process();
}

void DesktopPanel::load_page_again() {
  if (gate_->holding()) {
    // About to be shown: the new page draws itself as opened and says so, as
    // the old one did.
    emit("panel-opened", "center");
  }
  // Hidden, it draws itself unseen as at the start, so that the next
  // showing's first frame is the finished card.
  if (!view_->see_through()) map_page_unseen();
  // The page's own address, marked: the app did not open, so the page does
  // not autostart the engine.
  view_->navigate(std::string(bridge::kPageUrlReloaded));
}

void DesktopPanel::raise_now() {
  // Before the panel takes the keyboard: who has it now gets it back.
  if (keyboard_) keyboard_->remember(own_windows());
  const bool was_hidden = is_visible() != true;
  float_above_everything();
  centre();
  show();
  to_front();
  // WebKit takes no pointer event while its view is hidden: the page still
  // has the pointer where it was at the hiding (on the close button it was
  // clicked with, on a link when Escape was pressed), and that control would
  // open with its hover look. It is told that the pointer left; where the
  // pointer is over the window, X's enter event, which comes once the window
  // is mapped, puts it back where it is.
  if (was_hidden) tell_page_pointer_left();
  emit("panel-opened", "center");
}

void DesktopPanel::raise_panel() {
  webview::WebView::dispatch([this] { raise_panel_on_main(); });
}

gboolean DesktopPanel::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing only hides: the one window lives as long as the program.
  static_cast<DesktopPanel*>(data)->hide();
  return TRUE;
}

gboolean DesktopPanel::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* self = static_cast<DesktopPanel*>(data);
  if (self->state_->pinned()) return FALSE;
  if (self->is_visible() != true) return FALSE;
  self->state_->set_last_auto_hide(self->clock_->now());
  self->hide();
  return FALSE;
}

gboolean DesktopPanel::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  auto* self = static_cast<DesktopPanel*>(data);
  if (self->is_visible() == true) self->hide();
  // A page that answers gets the key too: it drops its focused control, and
  // its own hiding finds the panel hidden. One that cannot (ended, loading
  // again, never ready) is not given it.
  return self->gate_->ready() ? FALSE : TRUE;
}

gboolean DesktopPanel::on_page_input(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<DesktopPanel*>(data);
  const GdkEventType type = gdk_event_get_event_type(event);
  if (self->gate_->ready()) {
    if (type == GDK_BUTTON_PRESS || type == GDK_KEY_PRESS || type == GDK_TOUCH_BEGIN) {
      self->input_given_ = true;
      self->view_->check_answers(kPageInputAnswerBound);
    }
    return FALSE;
  }
  // Until the page has drawn the settings and the engine's state, a click or
  // key would act on a card the user has not seen (a shown panel whose page
  // is loading again, or one the bound let through).
  return is_input(type) ? TRUE : FALSE;
}

void PanelProcessExit::exit(int status) {
  panel_.give_back_keyboard_before_leaving();
  immediate_exit().exit(status);
}

}  // namespace corvanti
