#include "engine/tk/tk_overlays.hpp"

#include <pybind11/stl.h>

#include <string>
#include <utility>

#include "engine/feedback/rail_logic.hpp"
#include "engine/tk/tk_host.hpp"

namespace gestrix::feedback {

using namespace pybind11::literals;

namespace {

constexpr int kLegacyDotY = 68;
constexpr int kLegacyDotRadius = 4;
constexpr int kModeLabelY = 124;
constexpr const char* kLegacyArmedFill = "#2ECC71";
constexpr const char* kLegacyRedFill = "#8E1B12";

}  // namespace

TkOverlays::TkOverlays(TkFeedback& rail, OverlayHooks hooks)
    : rail_(rail), hooks_(std::move(hooks)), alive_(std::make_shared<TkOverlays*>(this)) {
  emoji_overlay = emoji_overlay_label = mode_label = py::none();
  rail_.add_client(*this);
  if (!rail_.taskbar_canvas.is_none()) rail_built();
}

TkOverlays::~TkOverlays() {
  alive_.reset();
  rail_.remove_client(*this);
}

bool TkOverlays::defer(std::function<void()> fn) {
  if (rail_.on_toolkit_thread()) return false;
  post(std::move(fn));
  return true;
}

void TkOverlays::post(std::function<void()> fn) {
  rail_.host().post(tk::while_alive(alive_, std::move(fn)));
}

TimerQueue::Id TkOverlays::after(int ms, std::function<void()> fn) {
  return rail_.host().after(ms, tk::while_alive(alive_, std::move(fn)));
}

// --- following the rail --------------------------------------------------------

void TkOverlays::rail_built() {
  if (defer([this] { rail_built(); })) return;
  // The legacy indicators and the mode label: created hidden so that a host
  // calling the legacy methods finds them.
  const py::object canvas = rail_.taskbar_canvas;
  auto dot = [&](const char* fill) {
    return canvas
        .attr("create_oval")(kRailCx - kLegacyDotRadius, kLegacyDotY - kLegacyDotRadius,
                             kRailCx + kLegacyDotRadius, kLegacyDotY + kLegacyDotRadius,
                             "fill"_a = fill, "outline"_a = "#FFFFFF", "state"_a = "hidden")
        .cast<int>();
  };
  st3_indicator = dot(kLegacyArmedFill);
  st3_red_indicator = dot(kLegacyRedFill);
  mode_label = rail_.host().tkinter().attr("Label")(
      rail_.taskbar, "text"_a = "", "font"_a = py::make_tuple("Sans", 6), "fg"_a = "#FFFFFF",
      "bg"_a = canvas.attr("cget")("bg"), "justify"_a = "center", "bd"_a = 0, "padx"_a = 0,
      "pady"_a = 0);
  mode_label_item_ = canvas
                         .attr("create_window")(kRailCx, kModeLabelY, "window"_a = mode_label,
                                                "anchor"_a = "n", "state"_a = "hidden")
                         .cast<int>();
}

void TkOverlays::rail_coloured(const py::str& colour) {
  if (!mode_label.is_none() && !mode_label.attr("cget")("bg").equal(colour)) {
    mode_label.attr("configure")("bg"_a = colour);
  }
}

void TkOverlays::rail_closing() {
  if (after_id) {
    rail_.host().cancel(*after_id);
    after_id.reset();
  }
  // The emoji overlay may live under the host's root: it must not stay on
  // screen once the rail is gone.
  if (!emoji_overlay.is_none()) tk::ignore_all([&] { emoji_overlay.attr("withdraw")(); });
}

// --- legacy indicators -------------------------------------------------------

void TkOverlays::set_item_state(std::optional<int> item, bool shown, const char* name) {
  if (!item) tk::missing_window(name);
  tk::require_window(rail_.taskbar_canvas, "taskbar_canvas")
      .attr("itemconfigure")(*item, "state"_a = shown ? "normal" : "hidden");
}

void TkOverlays::update_taskbar() {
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
    after_id = after(100, [this] { update_taskbar(); });
  }
}

void TkOverlays::set_red_taskbar_active(bool active) {
  if (defer([this, active] { set_red_taskbar_active(active); })) return;
  if (active == st3_red_active) return;
  set_item_state(st3_red_indicator, active, "st3_red_indicator");
  st3_red_active = active;
}

void TkOverlays::update_swipe_mode_label() {
  if (defer([this] { update_swipe_mode_label(); })) return;
  const bool flipped = hooks_.flip_camera && hooks_.flip_camera();
  set_mode_label_text(flipped ? "Mode 2:\nFwd RTL\nBack LTR" : "Mode 1:\nFwd LTR\nBack RTL");
}

void TkOverlays::set_mode_label_text(const std::string& text) {
  if (defer([this, text] { set_mode_label_text(text); })) return;
  tk::require_window(mode_label, "mode_label").attr("configure")("text"_a = text);
  // An empty label would still show as a small box on the rail.
  if (mode_label_item_ && !rail_.taskbar_canvas.is_none()) {
    rail_.taskbar_canvas.attr("itemconfigure")(*mode_label_item_,
                                               "state"_a = text.empty() ? "hidden" : "normal");
  }
}

// --- emoji overlay window ----------------------------------------------------

void TkOverlays::setup_emoji_overlay() {
  if (defer([this] { setup_emoji_overlay(); })) return;
  const py::object& tkinter = rail_.host().tkinter();
  emoji_overlay = tkinter.attr("Toplevel")(rail_.host().parent());
  // One label for every overlay that uses this window: emoji_label and
  // emoji_overlay_label name the same widget.
  emoji_overlay_label = tk::make_overlay(
      tkinter, emoji_overlay, py::dict("font"_a = py::make_tuple("Arial", 150), "bg"_a = "white"),
      300, 300);
}

void TkOverlays::show_swipe_emoji(const std::string& emoji, int duration) {
  if (defer([this, emoji, duration] { show_swipe_emoji(emoji, duration); })) return;
  if (emoji_visible) return;
  const py::object label = tk::require_window(emoji_overlay_label, "emoji_label");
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

void TkOverlays::hide_emoji() {
  if (defer([this] { hide_emoji(); })) return;
  tk::require_window(emoji_overlay_label, "emoji_label").attr("configure")("text"_a = "");
  emoji_visible = false;
}

void TkOverlays::hide_swipe_emoji() {
  if (defer([this] { hide_swipe_emoji(); })) return;
  tk::require_window(emoji_overlay, "emoji_overlay").attr("withdraw")();
}

void TkOverlays::show_swipe_left() {
  show_swipe_side("👈");
}

void TkOverlays::show_swipe_right() {
  show_swipe_side("👉");
}

void TkOverlays::show_swipe_side(const std::string& emoji) {
  if (defer([this, emoji] { show_swipe_side(emoji); })) return;
  show_swipe_emoji(emoji, kDefaultDurationMs);
  // Bound to the window it was meant for: a window replaced or destroyed
  // in the meantime is left alone.
  py::object window = tk::require_window(emoji_overlay, "emoji_overlay");
  after(1000, [this, window] {
    if (window.is(emoji_overlay) && window.attr("winfo_exists")().cast<bool>()) hide_swipe_emoji();
  });
}

// --- picture and text overlays -----------------------------------------------

bool TkOverlays::overlay_exists() const {
  return !emoji_overlay.is_none() && emoji_overlay.attr("winfo_exists")().cast<bool>() &&
         !emoji_overlay_label.is_none();
}

void TkOverlays::build_overlay_window(const py::object& label_options, bool immediate) {
  const py::object taskbar = tk::require_window(rail_.taskbar, "taskbar");
  py::object window = rail_.host().tkinter().attr("Toplevel")(taskbar);
  emoji_overlay = window;
  tk::never_focus(window);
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
  emoji_overlay_label = rail_.host().tkinter().attr("Label")(window, **options);
  emoji_overlay_label.attr("pack")();
}

// Centres the overlay on the screen of |screen_source| at |width| x |height|,
// shows it and hides it after |duration|. No focus_force: the keys the
// engine sends belong to the application in front, and a focused overlay
// would swallow them.
void TkOverlays::show_overlay(const py::object& screen_source, int width, int height,
                              int duration) {
  const int sw = screen_source.attr("winfo_screenwidth")().cast<int>();
  const int sh = screen_source.attr("winfo_screenheight")().cast<int>();
  emoji_overlay.attr("geometry")(centred_floored(sw, sh, width, height).to_tk());
  emoji_overlay.attr("deiconify")();
  emoji_overlay.attr("lift")();
  emoji_visible = true;
  after(duration, [this] { hide_emoji_overlay(); });
}

void TkOverlays::show_picture(const std::string& emoji_path, int duration, double rotation,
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
    photo =
        py::module_::import("PIL.ImageTk")
            .attr("PhotoImage")(picture, "master"_a = tk::require_window(rail_.taskbar, "taskbar"));
  } catch (py::error_already_set& e) {
    py::print(std::string("Failed to load emoji image: ") + py::str(e.value()).cast<std::string>());
    return;
  }
  if (!overlay_exists()) {
    py::dict options;
    options["image"] = photo;
    build_overlay_window(options, immediate);
  } else {
    emoji_overlay_label.attr("configure")("image"_a = photo);
  }
  // The label keeps the photo alive while it is shown.
  py::setattr(emoji_overlay_label, "image", photo);
  if (immediate) emoji_overlay.attr("update_idletasks")();
  const auto box = picture.attr("size").cast<std::pair<int, int>>();
  show_overlay(immediate ? emoji_overlay : rail_.taskbar, box.first, box.second, duration);
}

void TkOverlays::show_emoji_middle(const std::string& emoji_path, int duration, double rotation,
                                   int size) {
  if (defer([=, this] { show_emoji_middle(emoji_path, duration, rotation, size); })) return;
  show_picture(emoji_path, duration, rotation, size, /*immediate=*/true);
}

void TkOverlays::show_emoji_middle_safe(const std::string& emoji_path, int duration,
                                        double rotation, int size) {
  post([=, this] { create_emoji_overlay(emoji_path, duration, rotation, size); });
}

void TkOverlays::create_emoji_overlay(const std::string& emoji_path, int duration, double rotation,
                                      int size) {
  if (defer([=, this] { create_emoji_overlay(emoji_path, duration, rotation, size); })) return;
  show_picture(emoji_path, duration, rotation, size, /*immediate=*/false);
}

void TkOverlays::show_emoji_middle_text_safe(const std::string& emoji, int duration,
                                             int font_size) {
  post([=, this] { create_text_emoji_overlay(emoji, duration, font_size); });
}

void TkOverlays::create_text_emoji_overlay(const std::string& emoji, int duration, int font_size) {
  if (defer([=, this] { create_text_emoji_overlay(emoji, duration, font_size); })) return;
  if (emoji_visible) return;
  // The window is font_size + 20 pixels square: the glyph must be sized in
  // pixels to fit it.
  const py::object font = py::make_tuple(
      "Arial", tk::font_size(tk::require_window(rail_.taskbar, "taskbar"), font_size));
  if (!overlay_exists()) {
    py::dict options;
    options["text"] = emoji;
    options["font"] = font;
    build_overlay_window(options, /*immediate=*/false);
  } else {
    emoji_overlay_label.attr("configure")("text"_a = emoji, "font"_a = font);
  }
  const int side = font_size + 20;
  show_overlay(tk::require_window(rail_.taskbar, "taskbar"), side, side, duration);
}

void TkOverlays::hide_emoji_overlay() {
  post([this] { hide_emoji_overlay_now(); });
}

void TkOverlays::hide_emoji_overlay_now() {
  if (defer([this] { hide_emoji_overlay_now(); })) return;
  if (!emoji_overlay.is_none()) {
    tk::ignore_tcl([&] {
      if (emoji_overlay.attr("winfo_exists")().cast<bool>()) emoji_overlay.attr("withdraw")();
    });
  }
  emoji_visible = false;
}

// --- the rail's swipe overlay, posted ----------------------------------------

void TkOverlays::show_emoji_simple_safe(const std::string& emoji, int duration) {
  if (rail_.swipe_label.is_none()) return;
  post([=, this] { update_swipe_label(emoji, duration); });
}

void TkOverlays::update_swipe_label(const std::string& emoji, int duration) {
  if (defer([=, this] { update_swipe_label(emoji, duration); })) return;
  rail_.show_swipe(emoji, duration);
}

}  // namespace gestrix::feedback
