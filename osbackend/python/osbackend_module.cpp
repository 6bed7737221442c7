// The osbackend module: the platform layer the engine imports, and the
// synthetic keys and wheel that stand in for the engine's key library. The
// display is opened on first use, so importing needs none.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "osbackend/x11_platform.hpp"
#include "osbackend/xtest_input.hpp"

namespace py = pybind11;

namespace {

osbackend::X11Platform& platform() {
  static osbackend::X11Platform instance(osbackend::default_connection());
  return instance;
}

osbackend::XTestInputSink& sink() {
  static osbackend::XTestInputSink instance(osbackend::default_connection());
  return instance;
}

// A Tk window (anything with winfo_id) or a plain X window id.
unsigned long window_id(const py::object& window) {
  if (py::isinstance<py::int_>(window) && !py::isinstance<py::bool_>(window)) {
    return window.cast<unsigned long>();
  }
  if (!py::hasattr(window, "winfo_id")) {
    throw py::type_error("pin_window needs a Tk window or an X window id, not " +
                         std::string(py::str(py::type::of(window).attr("__name__"))));
  }
  // `wm frame` makes Tk create the top-level's wrapper window now, so the
  // inner window already sits in its final place in the window tree; Tk's
  // update then sends Tk's buffered requests and waits for the server, so
  // the windows exist for our own connection.
  if (py::hasattr(window, "tk") && py::hasattr(window, "_w")) {
    window.attr("tk").attr("call")("wm", "frame", window.attr("_w"));
  }
  const auto id = window.attr("winfo_id")().cast<unsigned long>();
  if (py::hasattr(window, "update_idletasks")) window.attr("update_idletasks")();
  return id;
}

// Tk writes its own WM_HINTS (input True) and _NET_WM_STATE every time it
// maps a top-level, which undoes a pin made while the window was unmapped or
// before it was withdrawn and shown again. So a pinned Tk window is pinned
// again each time it is mapped.
constexpr const char* kRepinMarker = "_osbackend_repin";

bool pin_x_window(unsigned long id) {
  py::gil_scoped_release release;
  return platform().pin_window(id);
}

void repin_on_map(const py::object& window, unsigned long id) {
  if (!py::hasattr(window, "bind") || !py::hasattr(window, "_w")) return;
  if (py::hasattr(window, kRepinMarker)) return;
  const std::string path = py::str(window.attr("_w"));
  // Children carry their top-level in their binding tags: act only on the
  // top-level's own <Map>.
  py::cpp_function handler([path, id](const py::object& event) {
    const py::object widget = event.attr("widget");
    const std::string event_path = py::str(py::hasattr(widget, "_w") ? widget.attr("_w") : widget);
    if (event_path != path) return;
    try {
      pin_x_window(id);
    } catch (const gestrix::InputError&) {
      // The window or the display went away meanwhile: nothing to pin.
    }
  });
  window.attr("bind")("<Map>", handler, "+");
  window.attr(kRepinMarker) = true;
}

int mouse_button(const py::object& button) {
  if (py::isinstance<py::str>(button)) {
    const std::string name = button.cast<std::string>();
    if (name == "left" || name == "primary") return osbackend::kButtonLeft;
    if (name == "middle") return osbackend::kButtonMiddle;
    if (name == "right" || name == "secondary") return osbackend::kButtonRight;
    throw py::value_error("unknown mouse button '" + name + "'");
  }
  return button.cast<int>();
}

}  // namespace

PYBIND11_MODULE(osbackend, m) {
  m.doc() =
      "X11 platform layer: frontmost application, zoom modifier, wheel notches, "
      "left-button state, window pinning, and synthetic keys through XTest.";

  auto input_error =
      py::register_local_exception<gestrix::InputError>(m, "InputError", PyExc_RuntimeError);
  input_error.doc() =
      "A synthetic event that could not be posted (no display, unknown key, "
      "refused by the X server).";

  m.attr("ZOOM_MODIFIER") = std::string(osbackend::kZoomModifier);

  m.def(
      "frontmost_app_id",
      []() -> std::optional<std::string> {
        py::gil_scoped_release release;
        return platform().frontmost_app_id();
      },
      "The WM_CLASS class of the active window, or None when nothing answers.");

  m.def(
      "emit_scroll",
      [](int v_ticks, int h_ticks, const std::string& unit, bool modifier_down,
         int hscroll_sign) -> py::object {
        gestrix::ScrollResult result;
        {
          py::gil_scoped_release release;
          result = platform().emit_scroll(v_ticks, h_ticks, osbackend::scroll_unit_of(unit),
                                          modifier_down, hscroll_sign);
        }
        switch (result) {
          case gestrix::ScrollResult::kPosted:
            return py::bool_(true);
          case gestrix::ScrollResult::kRefused:
            return py::bool_(false);
          case gestrix::ScrollResult::kUnavailable:
            break;
        }
        return py::none();
      },
      py::kw_only(), py::arg("v_ticks") = 0, py::arg("h_ticks") = 0, py::arg("unit") = "line",
      py::arg("modifier_down") = false, py::arg("hscroll_sign") = 1,
      "Posts wheel notches (v > 0 up, h > 0 right). True posted, False not posted, "
      "None when no display or XTest is there. Never presses or releases the modifier.");

  m.def(
      "display_problem",
      [](double timeout) {
        py::gil_scoped_release release;
        return osbackend::display_problem({}, std::chrono::duration<double>(timeout));
      },
      py::arg("timeout") = 5.0,
      "Why no window can be opened on $DISPLAY (unset, nobody there, or a server that does "
      "not answer within `timeout` seconds), or None when one answers.");

  m.def(
      "mouse_left_pressed",
      []() -> std::optional<bool> {
        py::gil_scoped_release release;
        return platform().mouse_left_pressed();
      },
      "True while the left button is down anywhere, False when up, None without a display.");

  m.def(
      "pin_window",
      [](const py::object& window) {
        const unsigned long id = window_id(window);
        const bool pinned = pin_x_window(id);
        repin_on_map(window, id);
        return pinned;
      },
      py::arg("window"),
      "Keeps a Tk top-level (or X window id) above others on every desktop, out of "
      "taskbars and pagers, without focus. True once the window manager shows it.");

  m.def(
      "press",
      [](const std::string& key) {
        py::gil_scoped_release release;
        sink().press(key);
      },
      py::arg("key"), "One press and release of the named key.");

  m.def(
      "hotkey",
      [](const py::args& keys) {
        std::vector<std::string> names;
        for (const py::handle& key : keys) names.push_back(key.cast<std::string>());
        if (names.empty()) throw py::type_error("hotkey needs at least one key name");
        std::vector<std::string_view> views(names.begin(), names.end());
        py::gil_scoped_release release;
        sink().hotkey(views);
      },
      "Presses the keys in order and releases them in reverse order.");

  m.def(
      "key_down",
      [](const std::string& key) {
        py::gil_scoped_release release;
        sink().key_down(key);
      },
      py::arg("key"));

  m.def(
      "key_up",
      [](const std::string& key) {
        py::gil_scoped_release release;
        sink().key_up(key);
      },
      py::arg("key"));

  m.def(
      "scroll",
      [](int clicks) {
        py::gil_scoped_release release;
        sink().wheel(clicks);
      },
      py::arg("clicks"), "Vertical wheel notches: positive up, negative down.");

  m.def(
      "mouse_down",
      [](const py::object& button) {
        const int b = mouse_button(button);
        py::gil_scoped_release release;
        sink().button_down(b);
      },
      py::arg("button") = "left");

  m.def(
      "mouse_up",
      [](const py::object& button) {
        const int b = mouse_button(button);
        py::gil_scoped_release release;
        sink().button_up(b);
      },
      py::arg("button") = "left");
}
