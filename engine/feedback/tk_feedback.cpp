#include "engine/feedback/tk_feedback.hpp"

#include <pybind11/stl.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace gestrix::feedback {

using namespace pybind11::literals;

namespace {

constexpr int kSlotFontSize = 19;
constexpr int kLegacyDotY = 68;
constexpr int kLegacyDotRadius = 4;
constexpr int kModeLabelY = 124;
constexpr const char* kLegacyArmedFill = "#2ECC71";
constexpr const char* kLegacyRedFill = "#8E1B12";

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
  swipe_overlay = swipe_label = emoji_overlay = emoji_overlay_label = mode_label = py::none();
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

void TkFeedback::post(std::function<void()> fn) {
  host_->post(std::move(fn));
}

py::object TkFeedback::require(const py::object& field, const char* name) const {
  if (field.is_none()) {
    throw py::attribute_error(std::string("'HandGestureController' object has no attribute '") +
                              name + "'");
  }
  return field;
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
  host_->after(ms, std::move(callback));
}

bool TkFeedback::stop_pressed() {
  py::gil_scoped_acquire gil;
  poll_stop_button();
  return stop_requested;
}

int TkFeedback::screen_width() {
  py::gil_scoped_acquire gil;
  return require(taskbar, "taskbar").attr("winfo_screenwidth")().cast<int>();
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
  if (after_id) {
    host_->cancel(*after_id);
    after_id.reset();
  }
  host_->stop_tick(taskbar);
  // Nothing of ours stays on screen: the overlays that live under the
  // host's root are withdrawn, the rail takes its own children with it.
  for (const py::object* window : {&swipe_overlay, &emoji_overlay}) {
    if (!window->is_none()) tk::ignore_all([&] { window->attr("withdraw")(); });
  }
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
  // The rail must never take the keyboard focus from the application in
  // front. The "active" focus model makes Tk tell the window manager, on
  // every map, that it gives no focus to this window; Tk's default answer
  // to WM_TAKE_FOCUS would take it anyway, so that answer does nothing.
  taskbar.attr("focusmodel")("active");
  taskbar.attr("protocol")("WM_TAKE_FOCUS", py::cpp_function([] {}));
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

  // The legacy indicators and the mode label: created hidden so that a host
  // calling the legacy methods finds them.
  auto dot = [&](const char* fill) {
    return taskbar_canvas
        .attr("create_oval")(kRailCx - kLegacyDotRadius, kLegacyDotY - kLegacyDotRadius,
                             kRailCx + kLegacyDotRadius, kLegacyDotY + kLegacyDotRadius,
                             "fill"_a = fill, "outline"_a = "#FFFFFF", "state"_a = "hidden")
        .cast<int>();
  };
  st3_indicator = dot(kLegacyArmedFill);
  st3_red_indicator = dot(kLegacyRedFill);
  mode_label = tkinter_.attr("Label")(
      taskbar, "text"_a = "", "font"_a = py::make_tuple("Sans", 6), "fg"_a = "#FFFFFF",
      "bg"_a = kRailIdleBg, "justify"_a = "center", "bd"_a = 0, "padx"_a = 0, "pady"_a = 0);
  mode_label_item_ = taskbar_canvas
                         .attr("create_window")(kRailCx, kModeLabelY, "window"_a = mode_label,
                                                "anchor"_a = "n", "state"_a = "hidden")
                         .cast<int>();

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

void TkFeedback::set_taskbar_emoji(const std::string& emoji, std::string_view position) {
  set_slot_emoji(emoji, parse_slot(position));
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
  for (const py::object* w :
       {&taskbar_canvas, &taskbar_hand_label, &taskbar_swipe_label, &mode_label}) {
    if (w == &taskbar_canvas) require(taskbar_canvas, "taskbar_canvas");
    if (w->is_none()) continue;
    if (!w->attr("cget")("bg").equal(wanted)) w->attr("configure")("bg"_a = colour);
  }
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
  const py::object canvas = require(taskbar_canvas, "taskbar_canvas");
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
  swipe_overlay.attr("overrideredirect")(true);
  swipe_overlay.attr("attributes")("-topmost", true);
  tk::ignore_tcl([&] { swipe_overlay.attr("attributes")("-alpha", 0.9); });
  swipe_label =
      tkinter_.attr("Label")(swipe_overlay, "font"_a = py::make_tuple("Arial", 48, "bold"),
                             "bg"_a = "black", "fg"_a = "white");
  swipe_label.attr("pack")("expand"_a = true, "fill"_a = "both");
  const int sw = swipe_overlay.attr("winfo_screenwidth")().cast<int>();
  const int sh = swipe_overlay.attr("winfo_screenheight")().cast<int>();
  swipe_overlay.attr("geometry")(centred_truncated(sw, sh, 400, 100).to_tk());
  swipe_overlay.attr("withdraw")();
}

void TkFeedback::show_swipe(const std::string& emoji, int duration) {
  if (defer([this, emoji, duration] { show_swipe(emoji, duration); })) return;
  if (swipe_visible) return;
  const py::object label = require(swipe_label, "swipe_label");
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
  require(swipe_label, "swipe_label").attr("configure")("text"_a = "");
  swipe_visible = false;
  if (!swipe_overlay.is_none()) swipe_overlay.attr("withdraw")();
}

// --- legacy indicators -------------------------------------------------------

void TkFeedback::set_item_state(std::optional<int> item, bool shown, const char* name) {
  if (!item) {
    throw py::attribute_error(std::string("'HandGestureController' object has no attribute '") +
                              name + "'");
  }
  require(taskbar_canvas, "taskbar_canvas")
      .attr("itemconfigure")(*item, "state"_a = shown ? "normal" : "hidden");
}

void TkFeedback::update_taskbar() {
  if (defer([this] { update_taskbar(); })) return;
  const bool active = hooks_.controller_active && hooks_.controller_active();
  const bool deactivated = hooks_.was_deactivated && hooks_.was_deactivated();
  const LegacyChanges changes = legacy_changes(active, deactivated, st3_active, st3_red_active);
  if (changes.armed) {
    set_item_state(st3_indicator, *changes.armed, "st3_indicator");
    st3_active = *changes.armed;
  }
  if (changes.red) {
    set_item_state(st3_red_indicator, *changes.red, "st3_red_indicator");
    if (*changes.red) {
      update_swipe_mode_label();
    } else {
      set_mode_label_text("");
    }
    st3_red_active = *changes.red;
  }
  if (!(hooks_.stop_event_set && hooks_.stop_event_set())) {
    after_id = host_->after(100, [this] { update_taskbar(); });
  }
}

void TkFeedback::set_red_taskbar_active(bool active) {
  if (defer([this, active] { set_red_taskbar_active(active); })) return;
  if (active == st3_red_active) return;
  set_item_state(st3_red_indicator, active, "st3_red_indicator");
  st3_red_active = active;
}

void TkFeedback::update_swipe_mode_label() {
  if (defer([this] { update_swipe_mode_label(); })) return;
  const bool flipped = hooks_.flip_camera && hooks_.flip_camera();
  set_mode_label_text(flipped ? "Mode 2:\nFwd RTL\nBack LTR" : "Mode 1:\nFwd LTR\nBack RTL");
}

void TkFeedback::set_mode_label_text(const std::string& text) {
  if (defer([this, text] { set_mode_label_text(text); })) return;
  require(mode_label, "mode_label").attr("configure")("text"_a = text);
  // An empty label would still show as a small box on the rail.
  if (mode_label_item_ && !taskbar_canvas.is_none()) {
    taskbar_canvas.attr("itemconfigure")(*mode_label_item_,
                                         "state"_a = text.empty() ? "hidden" : "normal");
  }
}

// --- emoji overlay window ----------------------------------------------------

void TkFeedback::setup_emoji_overlay() {
  if (defer([this] { setup_emoji_overlay(); })) return;
  py::object window = make_toplevel(parent_window());
  emoji_overlay = window;
  window.attr("overrideredirect")(true);
  window.attr("attributes")("-topmost", true);
  tk::ignore_tcl([&] { window.attr("attributes")("-alpha", 0.9); });
  // One label for every overlay that uses this window: emoji_label and
  // emoji_overlay_label name the same widget.
  emoji_overlay_label =
      tkinter_.attr("Label")(window, "font"_a = py::make_tuple("Arial", 150), "bg"_a = "white");
  emoji_overlay_label.attr("pack")("expand"_a = true, "fill"_a = "both");
  const int sw = window.attr("winfo_screenwidth")().cast<int>();
  const int sh = window.attr("winfo_screenheight")().cast<int>();
  window.attr("geometry")(centred_truncated(sw, sh, 300, 300).to_tk());
}

void TkFeedback::show_swipe_emoji(const std::string& emoji, int duration) {
  if (defer([this, emoji, duration] { show_swipe_emoji(emoji, duration); })) return;
  if (emoji_visible) return;
  const py::object label = require(emoji_overlay_label, "emoji_label");
  label.attr("configure")("text"_a = emoji, "fg"_a = "black", "bg"_a = "yellow");
  label.attr("lift")();
  // A window withdrawn by an earlier swipe is mapped again, or the emoji
  // would go to a window that is not on screen.
  if (!emoji_overlay.is_none() &&
      py::str(emoji_overlay.attr("state")()).equal(py::str("withdrawn"))) {
    emoji_overlay.attr("deiconify")();
    emoji_overlay.attr("lift")();
  }
  emoji_visible = true;
  after(duration, [this] { hide_emoji(); });
}

void TkFeedback::hide_emoji() {
  if (defer([this] { hide_emoji(); })) return;
  require(emoji_overlay_label, "emoji_label").attr("configure")("text"_a = "");
  emoji_visible = false;
}

void TkFeedback::hide_swipe_emoji() {
  if (defer([this] { hide_swipe_emoji(); })) return;
  require(emoji_overlay, "emoji_overlay").attr("withdraw")();
}

void TkFeedback::show_swipe_left() {
  if (defer([this] { show_swipe_left(); })) return;
  show_swipe_emoji("👈", kDefaultDurationMs);
  // Bound to the window it was meant for: a window replaced or destroyed
  // in the meantime is left alone.
  py::object window = require(emoji_overlay, "emoji_overlay");
  after(1000, [this, window] {
    if (window.is(emoji_overlay) && window.attr("winfo_exists")().cast<bool>()) hide_swipe_emoji();
  });
}

void TkFeedback::show_swipe_right() {
  if (defer([this] { show_swipe_right(); })) return;
  show_swipe_emoji("👉", kDefaultDurationMs);
  py::object window = require(emoji_overlay, "emoji_overlay");
  after(1000, [this, window] {
    if (window.is(emoji_overlay) && window.attr("winfo_exists")().cast<bool>()) hide_swipe_emoji();
  });
}

// --- picture and text overlays -----------------------------------------------

void TkFeedback::build_overlay_window(const py::object& label_options, bool immediate) {
  py::object window = make_toplevel(require(taskbar, "taskbar"));
  emoji_overlay = window;
  window.attr("overrideredirect")(true);
  window.attr("attributes")("-topmost", true);
  window.attr("configure")("bg"_a = "white");
  if (immediate) {
    tk::ignore_all([&] {
      const std::string ws = tk::windowing_system(taskbar);
      if (ws == "win32") {
        window.attr("attributes")("-transparentcolor", "white");
      } else if (ws == "x11") {
        window.attr("attributes")("-alpha", 0.9);
      }
    });
  } else {
    tk::ignore_all([&] { window.attr("attributes")("-transparentcolor", "white"); });
  }
  py::dict options = label_options.cast<py::dict>();
  options["bg"] = "white";
  options["bd"] = 0;
  options["highlightthickness"] = 0;
  emoji_overlay_label = tkinter_.attr("Label")(window, **options);
  emoji_overlay_label.attr("pack")();
}

void TkFeedback::show_picture(const std::string& emoji_path, int duration, double rotation,
                              int size, bool immediate) {
  if (emoji_visible) return;
  py::object picture;
  py::object photo;
  try {
    const py::module_ image = py::module_::import("PIL.Image");
    const py::object lanczos = image.attr("Resampling").attr("LANCZOS");
    picture = image.attr("open")(emoji_path).attr("convert")("RGBA");
    picture = picture.attr("resize")(py::make_tuple(size, size), lanczos);
    if (rotation != 0.0) picture = picture.attr("rotate")(rotation, "expand"_a = true);
    photo = py::module_::import("PIL.ImageTk")
                .attr("PhotoImage")(picture, "master"_a = require(taskbar, "taskbar"));
  } catch (py::error_already_set& e) {
    py::print(std::string("Failed to load emoji image: ") + py::str(e.value()).cast<std::string>());
    return;
  }
  const bool exists = !emoji_overlay.is_none() &&
                      emoji_overlay.attr("winfo_exists")().cast<bool>() &&
                      !emoji_overlay_label.is_none();
  if (!exists) {
    py::dict options;
    options["image"] = photo;
    build_overlay_window(options, immediate);
  } else {
    emoji_overlay_label.attr("configure")("image"_a = photo);
  }
  // The label keeps the photo alive while it is shown.
  py::setattr(emoji_overlay_label, "image", photo);
  const py::object& screen_source = immediate ? emoji_overlay : taskbar;
  if (immediate) emoji_overlay.attr("update_idletasks")();
  const int sw = screen_source.attr("winfo_screenwidth")().cast<int>();
  const int sh = screen_source.attr("winfo_screenheight")().cast<int>();
  const auto box = picture.attr("size").cast<std::pair<int, int>>();
  emoji_overlay.attr("geometry")(centred_floored(sw, sh, box.first, box.second).to_tk());
  emoji_overlay.attr("deiconify")();
  emoji_overlay.attr("lift")();
  // No focus_force: the keys the engine sends belong to the application in
  // front, and a focused overlay would swallow them.
  emoji_visible = true;
  after(duration, [this] { hide_emoji_overlay(); });
}

void TkFeedback::show_emoji_middle(const std::string& emoji_path, int duration, double rotation,
                                   int size) {
  if (defer([=, this] { show_emoji_middle(emoji_path, duration, rotation, size); })) return;
  show_picture(emoji_path, duration, rotation, size, /*immediate=*/true);
}

void TkFeedback::show_emoji_middle_safe(const std::string& emoji_path, int duration,
                                        double rotation, int size) {
  post([=, this] { create_emoji_overlay(emoji_path, duration, rotation, size); });
}

void TkFeedback::create_emoji_overlay(const std::string& emoji_path, int duration, double rotation,
                                      int size) {
  if (defer([=, this] { create_emoji_overlay(emoji_path, duration, rotation, size); })) return;
  show_picture(emoji_path, duration, rotation, size, /*immediate=*/false);
}

void TkFeedback::show_emoji_middle_text_safe(const std::string& emoji, int duration,
                                             int font_size) {
  post([=, this] { create_text_emoji_overlay(emoji, duration, font_size); });
}

void TkFeedback::create_text_emoji_overlay(const std::string& emoji, int duration, int font_size) {
  if (defer([=, this] { create_text_emoji_overlay(emoji, duration, font_size); })) return;
  if (emoji_visible) return;
  // The window is font_size + 20 pixels square: the glyph must be sized in
  // pixels to fit it.
  const py::object font =
      py::make_tuple("Arial", tk::font_size(require(taskbar, "taskbar"), font_size));
  const bool exists = !emoji_overlay.is_none() &&
                      emoji_overlay.attr("winfo_exists")().cast<bool>() &&
                      !emoji_overlay_label.is_none();
  if (!exists) {
    py::dict options;
    options["text"] = emoji;
    options["font"] = font;
    build_overlay_window(options, /*immediate=*/false);
  } else {
    emoji_overlay_label.attr("configure")("text"_a = emoji, "font"_a = font);
  }
  const py::object rail = require(taskbar, "taskbar");
  const int sw = rail.attr("winfo_screenwidth")().cast<int>();
  const int sh = rail.attr("winfo_screenheight")().cast<int>();
  const int side = font_size + 20;
  emoji_overlay.attr("geometry")(centred_floored(sw, sh, side, side).to_tk());
  emoji_overlay.attr("deiconify")();
  emoji_overlay.attr("lift")();
  emoji_visible = true;
  after(duration, [this] { hide_emoji_overlay(); });
}

void TkFeedback::hide_emoji_overlay() {
  post([this] { hide_emoji_overlay_now(); });
}

void TkFeedback::hide_emoji_overlay_now() {
  if (defer([this] { hide_emoji_overlay_now(); })) return;
  if (!emoji_overlay.is_none()) {
    tk::ignore_tcl([&] {
      if (emoji_overlay.attr("winfo_exists")().cast<bool>()) emoji_overlay.attr("withdraw")();
    });
  }
  emoji_visible = false;
}

void TkFeedback::show_emoji_simple_safe(const std::string& emoji, int duration) {
  if (swipe_label.is_none()) return;
  post([=, this] { update_swipe_label(emoji, duration); });
}

void TkFeedback::update_swipe_label(const std::string& emoji, int duration) {
  if (defer([=, this] { update_swipe_label(emoji, duration); })) return;
  show_swipe(emoji, duration);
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

TkFeedback& tk_feedback_of(Rail* rail, const char* field) {
  if (auto* tk = dynamic_cast<TkFeedback*>(rail)) return *tk;
  throw py::attribute_error(std::string("'HandGestureController' object has no attribute '") +
                            field + "'");
}

}  // namespace gestrix::feedback
