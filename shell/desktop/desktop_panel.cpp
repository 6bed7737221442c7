#include "shell/desktop/desktop_panel.hpp"

#include <gdk/gdkx.h>

#include "shell/core/linux_texts.hpp"

namespace corvanti {

void DesktopPanel::attach(webview::WebView& view, AppState& state, const Log& log, Clock& clock) {
  view_ = &view;
  state_ = &state;
  log_ = &log;
  clock_ = &clock;
  GtkWidget* window = GTK_WIDGET(view.window());
  g_signal_connect(window, "delete-event", G_CALLBACK(&DesktopPanel::on_delete), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&DesktopPanel::on_focus_out), this);
}

std::optional<bool> DesktopPanel::is_visible() const {
  if (!view_) return std::nullopt;
  return gtk_widget_get_visible(GTK_WIDGET(view_->window())) != FALSE;
}

bool DesktopPanel::show() {
  if (!view_) return false;
  gtk_widget_show(GTK_WIDGET(view_->window()));
  return true;
}

bool DesktopPanel::hide() {
  if (!view_) return false;
  // The pointer leaves with the window: X sends the page no leave event for
  // a window that unmaps under the pointer, and the control under it would
  // keep its hover look into the next showing.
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
  gtk_widget_hide(GTK_WIDGET(view_->window()));
  return true;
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
  float_above_everything();
  centre();
  show();
  to_front();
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

}  // namespace corvanti
