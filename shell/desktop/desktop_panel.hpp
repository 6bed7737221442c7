// The panel window on X11: the core's window port over the web view's GTK
// window, the window's own events (close, focus loss) and the ways the panel
// is shown. X11 has no window that takes the keyboard without activating its
// application, nor one that floats over full-screen windows by right; the
// window manager is asked through EWMH hints instead.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "shell/core/app_state.hpp"
#include "shell/core/log.hpp"
#include "shell/core/ports.hpp"
#include "shell/desktop/x_keyboard_return.hpp"
#include "webview/webview.h"

namespace corvanti {

// Tasks for the GTK main loop.
class GtkUiThread final : public UiThread {
 public:
  void post(std::function<void()> task) override { webview::WebView::dispatch(std::move(task)); }
};

class DesktopPanel final : public PanelWindow {
 public:
  // The view comes later: the core is built first and logs the start.
  DesktopPanel() = default;
  void attach(webview::WebView& view, AppState& state, const Log& log, Clock& clock);

  bool exists() const override { return view_ != nullptr; }
  std::optional<bool> is_visible() const override;
  bool show() override;
  bool hide() override;
  bool centre() override;
  bool to_front() override;
  bool emit(std::string_view event, const Json& payload) override;

  // Keeps the panel above other windows and on every desktop; applied again
  // before each showing, as window managers may drop the hints on unmap.
  void float_above_everything();
  // Once, at set-up: the window becomes the floating panel.
  void make_window_a_panel();
  // Centred on its screen, in front, with the keyboard; tells the page.
  void raise_panel_on_main();
  // The same from any thread: posted to the GTK thread.
  void raise_panel();
  // Before the program ends: a panel that has the keyboard hides and gives
  // it back first, as at any other hiding by its own controls; the window
  // manager would otherwise pick a window for it when ours goes.
  void give_back_keyboard_before_leaving();

 private:
  // A pointer leave, as X sends it, to the page.
  void tell_page_pointer_left();
  std::vector<Window> own_windows() const;

  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
  static gboolean on_focus_out(GtkWidget* widget, GdkEventFocus* event, gpointer data);

  webview::WebView* view_ = nullptr;
  AppState* state_ = nullptr;
  const Log* log_ = nullptr;
  Clock* clock_ = nullptr;
  std::unique_ptr<XKeyboardReturn> keyboard_;
};

// The program's end as the shell core asks for it (Quit, a stop signal),
// once the engine has been stopped: the panel gives the keyboard back first.
class PanelProcessExit final : public ProcessExit {
 public:
  explicit PanelProcessExit(DesktopPanel& panel) : panel_(panel) {}
  void exit(int status) override;

 private:
  DesktopPanel& panel_;
};

}  // namespace corvanti
