// The feedback members of the controller's Python face: the methods and
// fields of the side rail, its stop button and swipe overlay (a TkFeedback),
// and of the overlays only a Python host asks for (a TkOverlays over that
// rail), bound onto any pybind11 class that holds the two.
//
//   def_feedback_face(cls, [](Controller& c, const char* field) -> TkOverlays& {
//     return c.overlays(field);
//   });
//
// |field| names what the caller reached for, so that an owner without
// windows (a controller whose camera never opened) can report that field as
// missing; the methods give "taskbar".
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>

#include "engine/python/no_attribute.hpp"
#include "engine/tk/tk_feedback.hpp"
#include "engine/tk/tk_overlays.hpp"

namespace gestrix::python {

namespace py = pybind11;

namespace detail {

// Text arguments must be str: bytes and None are refused like Python would.
inline std::string text_arg(const py::handle& value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(std::string(name) + " must be str, not " +
                         std::string(py::str(value.get_type().attr("__name__"))));
  }
  return value.cast<std::string>();
}

inline py::object present(const py::object& field, const char* name) {
  if (field.is_none()) no_attribute(name);
  return field;
}

inline py::object item_or_absent(const std::optional<int>& item, const char* name) {
  if (!item) no_attribute(name);
  return py::int_(*item);
}

}  // namespace detail

template <class Class, class Get>
void def_feedback_face(Class& cls, Get get) {
  using T = typename Class::type;
  using detail::present;
  using detail::text_arg;
  using feedback::kDefaultDurationMs;
  using feedback::kDefaultEmoji;
  using feedback::kDefaultFontSize;
  using feedback::kDefaultPicturePath;
  using feedback::kDefaultPictureSize;
  using feedback::TkFeedback;
  using feedback::TkOverlays;
  using python::truth;
  namespace d = detail;
  // The rail's members, then the overlays'.
  auto f = [get](T& self) -> TkFeedback& { return get(self, "taskbar").rail(); };
  auto field = [get](T& self, const char* name) -> TkFeedback& { return get(self, name).rail(); };
  auto o = [get](T& self) -> TkOverlays& { return get(self, "taskbar"); };
  auto ofield = [get](T& self, const char* name) -> TkOverlays& { return get(self, name); };

  // Side rail.
  cls.def("setup_taskbar", [f](T& s) { f(s).setup_taskbar(); });
  cls.def(
      "set_taskbar_emoji",
      [f](T& s, const py::object& emoji, const py::object& position) {
        // The position's type is checked first, then the emoji's, then the word.
        const std::string where = text_arg(position, "position");
        const std::string text = text_arg(emoji, "emoji");
        f(s).set_slot_emoji(text, feedback::parse_slot(where));
      },
      py::arg("emoji"), py::arg("position") = "hand");
  cls.def(
      "set_taskbar_active", [f](T& s, const py::object& a) { f(s).set_taskbar_active(truth(a)); },
      py::arg("active"));
  cls.def("pin_rail_everywhere", [f](T& s) { f(s).pin_rail_everywhere(); });

  // Stop button.
  cls.def(
      "build_stop_button", [f](T& s, int cx, int cy) { f(s).build_stop_button(cx, cy); },
      py::arg("cx"), py::arg("cy"));
  cls.def("poll_stop_button", [f](T& s) { f(s).poll_stop_button(); });
  cls.def("request_stop", [f](T& s) { f(s).request_stop(); });

  // Swipe overlay.
  cls.def("setup_swipe_overlay", [f](T& s) { f(s).setup_swipe_overlay(); });
  cls.def(
      "show_swipe",
      [f](T& s, const py::object& emoji, int duration) {
        f(s).show_swipe(text_arg(emoji, "emoji"), duration);
      },
      py::arg("emoji") = kDefaultEmoji, py::arg("duration") = kDefaultDurationMs);
  cls.def("hide_swipe", [f](T& s) { f(s).hide_swipe(); });

  // Legacy indicators.
  cls.def("update_taskbar", [o](T& s) { o(s).update_taskbar(); });
  cls.def(
      "set_red_taskbar_active",
      [o](T& s, const py::object& a) { o(s).set_red_taskbar_active(truth(a)); }, py::arg("active"));
  cls.def("update_swipe_mode_label", [o](T& s) { o(s).update_swipe_mode_label(); });

  // Emoji overlay window.
  cls.def("setup_emoji_overlay", [o](T& s) { o(s).setup_emoji_overlay(); });
  cls.def(
      "show_swipe_emoji",
      [o](T& s, const py::object& emoji, int duration) {
        o(s).show_swipe_emoji(text_arg(emoji, "emoji"), duration);
      },
      py::arg("emoji") = kDefaultEmoji, py::arg("duration") = kDefaultDurationMs);
  cls.def("hide_emoji", [o](T& s) { o(s).hide_emoji(); });
  cls.def("hide_swipe_emoji", [o](T& s) { o(s).hide_swipe_emoji(); });
  cls.def("show_swipe_left", [o](T& s) { o(s).show_swipe_left(); });
  cls.def("show_swipe_right", [o](T& s) { o(s).show_swipe_right(); });

  // Picture and text overlays.
  cls.def(
      "show_emoji_middle",
      [o](T& s, const py::object& path, int duration, double rotation, int size) {
        o(s).show_emoji_middle(text_arg(path, "emoji_path"), duration, rotation, size);
      },
      py::arg("emoji_path") = kDefaultPicturePath, py::arg("duration") = kDefaultDurationMs,
      py::arg("rotation") = 0, py::arg("size") = kDefaultPictureSize);
  cls.def(
      "show_emoji_middle_safe",
      [o](T& s, const py::object& path, int duration, double rotation, int size) {
        o(s).show_emoji_middle_safe(text_arg(path, "emoji_path"), duration, rotation, size);
      },
      py::arg("emoji_path") = kDefaultPicturePath, py::arg("duration") = kDefaultDurationMs,
      py::arg("rotation") = 0, py::arg("size") = kDefaultPictureSize);
  cls.def(
      "_create_emoji_overlay",
      [o](T& s, const py::object& path, int duration, double rotation, int size) {
        o(s).create_emoji_overlay(text_arg(path, "emoji_path"), duration, rotation, size);
      },
      py::arg("emoji_path"), py::arg("duration"), py::arg("rotation"), py::arg("size"));
  cls.def(
      "show_emoji_middle_text_safe",
      [o](T& s, const py::object& emoji, int duration, int font_size) {
        o(s).show_emoji_middle_text_safe(text_arg(emoji, "emoji"), duration, font_size);
      },
      py::arg("emoji") = kDefaultEmoji, py::arg("duration") = kDefaultDurationMs,
      py::arg("font_size") = kDefaultFontSize);
  cls.def(
      "_create_text_emoji_overlay",
      [o](T& s, const py::object& emoji, int duration, int font_size) {
        o(s).create_text_emoji_overlay(text_arg(emoji, "emoji"), duration, font_size);
      },
      py::arg("emoji"), py::arg("duration"), py::arg("font_size"));
  cls.def("hide_emoji_overlay", [o](T& s) { o(s).hide_emoji_overlay(); });
  cls.def("_hide_emoji_overlay", [o](T& s) { o(s).hide_emoji_overlay_now(); });
  cls.def(
      "show_emoji_simple_safe",
      [o](T& s, const py::object& emoji, int duration) {
        o(s).show_emoji_simple_safe(text_arg(emoji, "emoji"), duration);
      },
      py::arg("emoji") = kDefaultEmoji, py::arg("duration") = kDefaultDurationMs);
  cls.def(
      "_update_swipe_label",
      [o](T& s, const py::object& emoji, int duration) {
        o(s).update_swipe_label(text_arg(emoji, "emoji"), duration);
      },
      py::arg("emoji"), py::arg("duration"));

  // Fields. Windows and widgets are absent (AttributeError) until built.
#define GESTRIX_FEEDBACK_WIDGET(get, name) \
  cls.def_property_readonly(#name, [get](T& s) { return present(get(s, #name).name, #name); })
  GESTRIX_FEEDBACK_WIDGET(field, taskbar);
  GESTRIX_FEEDBACK_WIDGET(field, taskbar_canvas);
  GESTRIX_FEEDBACK_WIDGET(field, taskbar_hand_label);
  GESTRIX_FEEDBACK_WIDGET(field, taskbar_swipe_label);
  GESTRIX_FEEDBACK_WIDGET(field, swipe_overlay);
  GESTRIX_FEEDBACK_WIDGET(field, swipe_label);
  GESTRIX_FEEDBACK_WIDGET(ofield, emoji_overlay);
  GESTRIX_FEEDBACK_WIDGET(ofield, emoji_overlay_label);
  GESTRIX_FEEDBACK_WIDGET(ofield, mode_label);
#undef GESTRIX_FEEDBACK_WIDGET
  cls.def_property_readonly("emoji_label", [ofield](T& s) {
    return present(ofield(s, "emoji_label").emoji_overlay_label, "emoji_label");
  });
  cls.def_property_readonly("root", [field](T& s) { return field(s, "root").root; });
#define GESTRIX_FEEDBACK_ITEM(get, name) \
  cls.def_property_readonly(#name,       \
                            [get](T& s) { return d::item_or_absent(get(s, #name).name, #name); })
  GESTRIX_FEEDBACK_ITEM(field, stop_button_face);
  GESTRIX_FEEDBACK_ITEM(field, stop_button_glyph);
  GESTRIX_FEEDBACK_ITEM(ofield, st3_indicator);
  GESTRIX_FEEDBACK_ITEM(ofield, st3_red_indicator);
#undef GESTRIX_FEEDBACK_ITEM
#define GESTRIX_FEEDBACK_FIELD(get, Owner, name)         \
  cls.def_property(                                      \
      #name, [get](T& s) { return get(s, #name).name; }, \
      [get](T& s, decltype(std::declval<Owner&>().name) v) { get(s, #name).name = v; })
  GESTRIX_FEEDBACK_FIELD(field, TkFeedback, rail_created_at);
  GESTRIX_FEEDBACK_FIELD(field, TkFeedback, stop_requested);
  GESTRIX_FEEDBACK_FIELD(field, TkFeedback, swipe_visible);
  GESTRIX_FEEDBACK_FIELD(ofield, TkOverlays, emoji_visible);
  GESTRIX_FEEDBACK_FIELD(ofield, TkOverlays, st3_active);
  GESTRIX_FEEDBACK_FIELD(ofield, TkOverlays, st3_red_active);
#undef GESTRIX_FEEDBACK_FIELD
  cls.def_property_readonly("after_id", [ofield](T& s) { return ofield(s, "after_id").after_id; });
  cls.def_property(
      "stop_click_armed", [field](T& s) { return field(s, "stop_click_armed").stop_poll.armed; },
      [field](T& s, const py::object& v) {
        field(s, "stop_click_armed").stop_poll.armed = truth(v);
      });
  cls.def_property(
      "stop_press_origin",
      [field](T& s) { return field(s, "stop_press_origin").stop_poll.press_origin; },
      [field](T& s, std::optional<std::pair<int, int>> v) {
        field(s, "stop_press_origin").stop_poll.press_origin = v;
      });
}

}  // namespace gestrix::python
