#include "engine/tk/tk_feedback.hpp"

#include <pybind11/stl.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace gestrix::feedback {

using namespace pybind11::literals;

namespace {

constexpr int kSlotFontSize = 19;

// The platform layer's Python module: pins the rail, reads the left button.
py::object osbackend() {
  return py::module_::import("osbackend");
}

}  // namespace

TkFeedback::TkFeedback(py::object root_window, Clock& clock, Log& log, FeedbackHooks hooks)
    : TkFeedback(std::make_shared<tk::TkHost>(std::move(root_window)), clock, log,
                 std::move(hooks)) {
  owns_host_ = true;
}

TkFeedback::TkFeedback(std::shared_ptr<tk::TkHost> host, Clock& clock, Log& log,
                       FeedbackHooks hooks)
    : root(host->given_root()),
      clock_(clock),
      log_(log),
      hooks_(std::move(hooks)),
      host_(std::move(host)),
      alive_(std::make_shared<TkFeedback*>(this)) {
  taskbar = taskbar_canvas = taskbar_hand_label = taskbar_swipe_label = py::none();
  swipe_overlay = swipe_label = py::none();
  tkinter_ = host_->tkinter();
}

TkFeedback::~TkFeedback() {
  alive_.reset();
  // The windows go with their owner, unless the interpreter is already gone.
  if (!closed_ && Py_IsInitialized() != 0) {
    try {
      close();
    } catch (...) {
    }
  }
}

bool TkFeedback::defer(std::function<void()> fn) {
  if (on_toolkit_thread()) return false;
  post(std::move(fn));
  return true;
}

// The host may outlive the rail (a launcher's): what the rail queued there
// runs only while the rail does.
void TkFeedback::post(std::function<void()> fn) {
  host_->post(tk::while_alive(alive_, std::move(fn)));
}

py::object TkFeedback::parent_window() {
  return host_->parent();
}

py::object TkFeedback::make_toplevel(const py::object& parent) {
  return tkinter_.attr("Toplevel")(parent);
}

// --- Rail port ---------------------------------------------------------------

void TkFeedback::set_emoji(const std::string& emoji, RailSlot slot) {
  if (!on_toolkit_thread()) {
    post([this, emoji, slot] { set_slot_emoji(emoji, slot); });
    return;
  }
  py::gil_scoped_acquire gil;
  set_slot_emoji(emoji, slot);
}

void TkFeedback::show_status(const std::string& emoji) {
  if (!on_toolkit_thread()) {
    post([this, emoji] { show_status(emoji); });
    return;
  }
  py::gil_scoped_acquire gil;
  // A Tk error means the rail is gone (after the loop's clean-up, say).
  tk::ignore_tcl([&] { set_slot_emoji(emoji, RailSlot::kSwipe); });
}

void TkFeedback::set_active(bool active) {
  if (defer([this, active] { set_taskbar_active(active); })) return;
  py::gil_scoped_acquire gil;
  set_taskbar_active(active);
}

void TkFeedback::after(int ms, std::function<void()> callback) {
  host_->after(ms, tk::while_alive(alive_, std::move(callback)));
}

bool TkFeedback::stop_pressed() {
  // The pointer poll is a round trip to X: the loop asks on every pass, the
  // poll runs at the camera's pace at most (a press lasts longer than that).
  // A click on the button itself arrives as a Tk event at any pace.
  constexpr auto kPointerPollPeriod = std::chrono::milliseconds(33);
  const auto now = std::chrono::steady_clock::now();
  if (stop_requested || now < next_pointer_poll_) return stop_requested;
  next_pointer_poll_ = now + kPointerPollPeriod;
  py::gil_scoped_acquire gil;
  poll_stop_button();
  return stop_requested;
}

int TkFeedback::screen_width() {
  py::gil_scoped_acquire gil;
  return tk::require_window(taskbar, "taskbar").attr("winfo_screenwidth")().cast<int>();
}

void TkFeedback::pump() {
  py::gil_scoped_acquire gil;
  if (closed_ || taskbar.is_none()) return;
  host_->pump(taskbar);
}

void TkFeedback::close() {
  py::gil_scoped_acquire gil;
  if (closed_) return;
  closed_ = true;
  for (RailClient* client : clients_) client->rail_closing();
  host_->stop_tick(taskbar);
  // Nothing of ours stays on screen: the overlay that lives under the
  // host's root is withdrawn, the rail takes its own children with it.
  if (!swipe_overlay.is_none()) tk::ignore_all([&] { swipe_overlay.attr("withdraw")(); });
  if (!taskbar.is_none()) taskbar.attr("destroy")();
  // Our root goes with the last rail under it; a host's root is left alone.
  if (owns_host_) host_->release();
}

// --- side rail ---------------------------------------------------------------

void TkFeedback::setup_taskbar() {
  if (defer([this] { setup_taskbar(); })) return;
  taskbar = make_toplevel(parent_window());
  taskbar.attr("title")("Corvanti");
  taskbar.attr("overrideredirect")(false);
  taskbar.attr("resizable")(false, false);
  // Clicked, never typed into: the keyboard stays with the application in
  // front, whatever the window manager falls back to.
  tk::never_focus(taskbar);
  const int sw = taskbar.attr("winfo_screenwidth")().cast<int>();
  const int sh = taskbar.attr("winfo_screenheight")().cast<int>();
  taskbar.attr("geometry")(rail_geometry(sw, sh).to_tk());
  tk::ignore_tcl([&] { taskbar.attr("attributes")("-alpha", 0.95); });
  taskbar.attr("update_idletasks")();

  taskbar_canvas =
      tkinter_.attr("Canvas")(taskbar, "width"_a = kRailWidth, "height"_a = kRailHeight,
                              "bg"_a = kRailIdleBg, "highlightthickness"_a = 0, "bd"_a = 0);
  taskbar_canvas.attr("pack")("fill"_a = "both", "expand"_a = true);

  // Colour emoji: Apple's font where it exists, Noto's on X11.
  const std::string family =
      tk::windowing_system(taskbar) == "aqua" ? "Apple Color Emoji" : "Noto Color Emoji";
  auto make_slot = [&](int y) {
    py::object label = tkinter_.attr("Label")(taskbar, "text"_a = "",
                                              "font"_a = py::make_tuple(family, kSlotFontSize),
                                              "bg"_a = kRailIdleBg);
    taskbar_canvas.attr("create_window")(kRailCx, y, "window"_a = label, "anchor"_a = "n");
    return label;
  };
  taskbar_hand_label = make_slot(kHandSlotY);
  taskbar_swipe_label = make_slot(kSwipeSlotY);

  build_stop_button(kRailCx, kStopCy);

  for (RailClient* client : clients_) client->rail_built();

  // The window manager's close button asks for a stop: destroying the rail
  // under the running loop would end it with an error instead.
  {
    std::weak_ptr<TkFeedback*> weak = alive_;
    taskbar.attr("protocol")("WM_DELETE_WINDOW", py::cpp_function([weak]() {
                               if (const auto self = weak.lock()) (*self)->request_stop();
                             }));
  }
  taskbar.attr("attributes")("-topmost", true);
  taskbar.attr("lift")();
  rail_created_at = clock_.now();
  host_->start_tick(taskbar);
  pin_rail_everywhere();
}

void TkFeedback::set_slot_emoji(const std::string& emoji, RailSlot slot) {
  if (defer([this, emoji, slot] { set_slot_emoji(emoji, slot); })) return;
  const py::object& label = slot == RailSlot::kHand ? taskbar_hand_label : taskbar_swipe_label;
  // Written only on change: the frame pipeline repeats the same emoji on
  // nearly every frame, and a rewrite would redraw the label each time.
  if (!label.is_none() && py::str(label.attr("cget")("text")).cast<std::string>() != emoji) {
    label.attr("configure")("text"_a = emoji);
  }
  if (taskbar.is_none()) return;
  tk::ignore_tcl([&] {
    taskbar.attr("lift")();
    taskbar.attr("update_idletasks")();
  });
}

void TkFeedback::set_taskbar_active(bool active) {
  if (defer([this, active] { set_taskbar_active(active); })) return;
  const py::str colour(std::string(active ? kRailActiveBg : kRailIdleBg));
  const py::str& wanted = colour;
  for (const py::object* w : {&taskbar_canvas, &taskbar_hand_label, &taskbar_swipe_label}) {
    if (w == &taskbar_canvas) tk::require_window(taskbar_canvas, "taskbar_canvas");
    if (w->is_none()) continue;
    if (!w->attr("cget")("bg").equal(wanted)) w->attr("configure")("bg"_a = colour);
  }
  for (RailClient* client : clients_) client->rail_coloured(colour);
}

void TkFeedback::add_client(RailClient& client) {
  clients_.push_back(&client);
}

void TkFeedback::remove_client(RailClient& client) {
  std::erase(clients_, &client);
}

void TkFeedback::pin_rail_everywhere() {
  if (defer([this] { pin_rail_everywhere(); })) return;
  bool pinned = false;
  if (hooks_.pin_window) {
    pinned = hooks_.pin_window(taskbar);
  } else {
    pinned = py::bool_(osbackend().attr("pin_window")(taskbar));
  }
  if (pinned) log_.info("Side rail pinned");
}

// --- stop button -------------------------------------------------------------

void TkFeedback::build_stop_button(int cx, int cy) {
  if (defer([this, cx, cy] { build_stop_button(cx, cy); })) return;
  const py::object canvas = tk::require_window(taskbar_canvas, "taskbar_canvas");
  stop_button_face =
      canvas
          .attr("create_oval")(cx - kStopFaceRadius, cy - kStopFaceRadius, cx + kStopFaceRadius,
                               cy + kStopFaceRadius, "fill"_a = kRailStopFace, "outline"_a = "",
                               "tags"_a = "stopbtn")
          .cast<int>();
  stop_button_glyph =
      canvas
          .attr("create_rectangle")(cx - kStopGlyphHalf, cy - kStopGlyphHalf, cx + kStopGlyphHalf,
                                    cy + kStopGlyphHalf, "fill"_a = kRailStopGlyph,
                                    "outline"_a = "", "tags"_a = "stopbtn")
          .cast<int>();
  // X11 has no "pointinghand" cursor; "hand2" is its pointing hand.
  const std::string cursor = tk::windowing_system(canvas) == "aqua" ? "pointinghand" : "hand2";
  std::weak_ptr<TkFeedback*> weak = alive_;
  canvas.attr("tag_bind")("stopbtn", "<Button-1>", py::cpp_function([weak](py::object) {
                            if (const auto self = weak.lock()) (*self)->request_stop();
                          }));
  canvas.attr("tag_bind")("stopbtn", "<Enter>", py::cpp_function([weak, cursor](py::object) {
                            if (const auto self = weak.lock())
                              (*self)->taskbar_canvas.attr("configure")("cursor"_a = cursor);
                          }));
  canvas.attr("tag_bind")("stopbtn", "<Leave>", py::cpp_function([weak](py::object) {
                            if (const auto self = weak.lock())
                              (*self)->taskbar_canvas.attr("configure")("cursor"_a = "");
                          }));
}

std::optional<bool> TkFeedback::mouse_left_pressed() {
  if (hooks_.mouse_left_pressed) return hooks_.mouse_left_pressed();
  const py::object state = osbackend().attr("mouse_left_pressed")();
  if (state.is_none()) return std::nullopt;
  return static_cast<bool>(py::bool_(state));
}

void TkFeedback::poll_stop_button() {
  if (defer([this] { poll_stop_button(); })) return;
  const bool fire = stop_poll.poll(
      stop_requested, !taskbar.is_none(), clock_.now(), rail_created_at,
      [this] { return mouse_left_pressed(); },
      [this]() -> std::optional<RailReading> {
        try {
          const auto pointer = taskbar.attr("winfo_pointerxy")().cast<std::pair<int, int>>();
          RailReading r;
          r.pointer_x = pointer.first;
          r.pointer_y = pointer.second;
          r.rail_x = taskbar.attr("winfo_rootx")().cast<int>();
          r.rail_y = taskbar.attr("winfo_rooty")().cast<int>();
          r.screen_width = taskbar.attr("winfo_screenwidth")().cast<int>();
          return r;
        } catch (py::error_already_set& e) {
          if (tk::is_tcl_error(e)) return std::nullopt;
          throw;
        }
      });
  if (fire) request_stop();
}

void TkFeedback::request_stop() {
  if (defer([this] { request_stop(); })) return;
  log_.info("Stop requested from the side rail");
  stop_requested = true;
  tk::ignore_all([&] {
    taskbar_canvas.attr("itemconfigure")(stop_button_face.value(), "fill"_a = kStopFacePressed);
    taskbar_canvas.attr("update_idletasks")();
  });
}

// --- swipe overlay -----------------------------------------------------------

void TkFeedback::setup_swipe_overlay() {
  if (defer([this] { setup_swipe_overlay(); })) return;
  swipe_overlay = make_toplevel(parent_window());
  swipe_label = tk::make_overlay(
      tkinter_, swipe_overlay,
      py::dict("font"_a = py::make_tuple("Arial", 48, "bold"), "bg"_a = "black", "fg"_a = "white"),
      400, 100);
  swipe_overlay.attr("withdraw")();
}

void TkFeedback::show_swipe(const std::string& emoji, int duration) {
  if (defer([this, emoji, duration] { show_swipe(emoji, duration); })) return;
  if (swipe_visible) return;
  const py::object label = tk::require_window(swipe_label, "swipe_label");
  label.attr("configure")("text"_a = emoji, "fg"_a = "black", "bg"_a = "orange");
  label.attr("lift")();
  // The overlay is built withdrawn: map it for the show, or nothing is seen.
  if (!swipe_overlay.is_none()) {
    swipe_overlay.attr("deiconify")();
    swipe_overlay.attr("lift")();
  }
  swipe_visible = true;
  after(duration, [this] { hide_swipe(); });
}

void TkFeedback::hide_swipe() {
  if (defer([this] { hide_swipe(); })) return;
  tk::require_window(swipe_label, "swipe_label").attr("configure")("text"_a = "");
  swipe_visible = false;
  if (!swipe_overlay.is_none()) swipe_overlay.attr("withdraw")();
}

namespace {

// A step that fails takes down what the earlier ones built (the rail's
// destructor closes it): no half-built rail stays on screen.
std::unique_ptr<TkFeedback> set_up(std::unique_ptr<TkFeedback> rail) {
  rail->setup_taskbar();
  rail->setup_swipe_overlay();
  rail->set_taskbar_active(false);
  return rail;
}

}  // namespace

std::unique_ptr<TkFeedback> build_tk_rail(py::object root, Clock& clock, Log& log,
                                          FeedbackHooks hooks) {
  return set_up(std::make_unique<TkFeedback>(std::move(root), clock, log, std::move(hooks)));
}

std::unique_ptr<TkFeedback> build_tk_rail(std::shared_ptr<tk::TkHost> host, Clock& clock, Log& log,
                                          FeedbackHooks hooks) {
  return set_up(std::make_unique<TkFeedback>(std::move(host), clock, log, std::move(hooks)));
}

}  // namespace gestrix::feedback
