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
#include "shell/core/page_life.hpp"
#include "shell/core/ports.hpp"
#include "shell/core/show_gate.hpp"
#include "shell/desktop/x_keyboard_return.hpp"
#include "webview/webview.h"

namespace corvanti {

// Tasks for the GTK main loop.
class GtkUiThread final : public UiThread {
 public:
  void post(std::function<void()> task) override { webview::WebView::dispatch(std::move(task)); }
};

// How long the first showing waits for the page to draw itself: a page that
// never loads, or whose start fails, still gets its panel.
inline constexpr std::chrono::milliseconds kPageReadyBound{3000};
// How long a page that was given input while shown has, at the panel's
// hiding, to answer: one that does not may hold that input (a click on a
// frozen card) and would act on it at some later time.
inline constexpr std::chrono::milliseconds kPageAnswerBound{2000};
// How long a shown page has to answer after a press (a click, a key, a
// touch): WebKit's own verdict comes only for some input (keys, not clicks),
// and also for a page that is only slow.
inline constexpr std::chrono::milliseconds kPageInputAnswerBound{3000};

class DesktopPanel final : public PanelWindow {
 public:
  // The view comes later: the core is built first and logs the start.
  DesktopPanel() = default;
  // `page_bound`: how long the first showing waits for the page at most.
  void attach(webview::WebView& view, AppState& state, const Log& log, Clock& clock,
              std::chrono::milliseconds page_bound);

  bool exists() const override { return view_ != nullptr; }
  std::optional<bool> is_visible() const override;
  bool show() override;
  bool hide() override;
  bool centre() override;
  bool to_front() override;
  bool emit(std::string_view event, const Json& payload) override;
  bool page_ready() override;

  // Keeps the panel above other windows and on every desktop; applied again
  // before each showing, as window managers may drop the hints on unmap.
  void float_above_everything();
  // Once, at set-up: the window becomes the floating panel.
  void make_window_a_panel();
  // Centred on its screen, in front, with the keyboard; tells the page. The
  // first showing waits until the page has drawn itself with the settings
  // (within the bound), and so does the first after the page was loaded
  // again; a page given up is loaded again for it. Every way of showing the
  // panel comes here.
  void raise_panel_on_main();
  // The same from any thread: posted to the GTK thread.
  void raise_panel();
  // Before the program ends: a panel that has the keyboard hides and gives
  // it back first, as at any other hiding by its own controls; the window
  // manager would otherwise pick a window for it when ours goes.
  void give_back_keyboard_before_leaving();

 private:
  // The showing itself, once the gate lets it through.
  void raise_now();
  // The page's process ended: the panel hides at once (no empty or
  // half-built card, the keyboard given back) and the page is loaded again; a
  // panel that was shown shows again once the new page is ready. A page
  // given up stays hidden.
  void page_ended(std::string_view reason);
  // The page does not answer: its process is ended, and its input with it.
  void page_not_answering();
  void load_page_again();
  // WebKit draws only a page whose view it takes to be shown: the view is
  // mapped inside the window, which itself stays unmapped and unseen until
  // it shows.
  void map_page_unseen();
  // A pointer leave, as X sends it, to the page.
  void tell_page_pointer_left();
  std::vector<Window> own_windows() const;

  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
  static gboolean on_focus_out(GtkWidget* widget, GdkEventFocus* event, gpointer data);
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data);
  static gboolean on_page_input(GtkWidget* widget, GdkEvent* event, gpointer data);

  webview::WebView* view_ = nullptr;
  AppState* state_ = nullptr;
  const Log* log_ = nullptr;
  Clock* clock_ = nullptr;
  std::unique_ptr<XKeyboardReturn> keyboard_;
  std::unique_ptr<ShowGate> gate_;
  std::unique_ptr<PageLife> page_life_;
  // A press reached the ready page since the panel last hid: the hiding
  // checks that the page took it.
  bool input_given_ = false;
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
