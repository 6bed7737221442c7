// The module's tables and the functions that read them: rows 4-19 of the
// namespace, bound in that order.
#include <pybind11/stl.h>

#include <cmath>
#include <limits>

#include "engine/config/sensitivity.hpp"
#include "engine/config/tables.hpp"
#include "engine/config/zoom_method.hpp"
#include "engine/python/bindings.hpp"
#include "engine/python/py_hand.hpp"
#include "engine/python/py_ports.hpp"

namespace gestrix::python {

namespace {

py::str text(std::string_view s) {
  return py::str(s.data(), s.size());
}

py::object pose_tuple(const PosePattern& pattern) {
  py::tuple t(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    t[i] = pattern[i] ? py::object(py::int_(*pattern[i])) : py::object(py::none());
  }
  return t;
}

template <std::size_t N>
py::dict gesture_table(const std::array<GestureEntry, N>& table, bool with_gates) {
  py::dict out;
  for (const auto& g : table) {
    py::dict entry;
    entry["label"] = text(g.label);
    py::list steps;
    for (auto step : g.steps) steps.append(text(step));
    entry["steps"] = steps;
    entry["hold"] = py::float_(g.hold);
    if (with_gates) {
      entry["facing"] = g.facing.empty() ? py::object(py::none()) : py::object(text(g.facing));
      entry["still"] = py::bool_(g.still);
    }
    out[text(g.id)] = entry;
  }
  return out;
}

// int(level) by the runtime's rules; nullopt where that fails with TypeError
// or ValueError. Other failures (OverflowError for an infinite float) raise.
std::optional<long long> python_int(py::handle level) {
  PyObject* n = PyNumber_Long(level.ptr());
  if (n == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return std::nullopt;
    }
    throw py::error_already_set();
  }
  py::object owned = py::reinterpret_steal<py::object>(n);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
  if (overflow > 0) return std::numeric_limits<long long>::max();
  if (overflow < 0) return std::numeric_limits<long long>::min();
  return v;
}

int clamp_level(py::handle level) {
  const auto n = python_int(level);
  return n ? clamp_sensitivity(*n) : kDefaultSensitivity;
}

}  // namespace

void bind_gesture_tables(py::module_& m) {
  py::dict poses;
  for (const auto& pose : kPoses) poses[text(pose.id)] = pose_tuple(pose.pattern);
  m.attr("POSES") = poses;

  m.attr("ACTIVATION_GESTURES") = gesture_table(kActivationGestures, false);
  m.attr("DEACTIVATION_GESTURES") = gesture_table(kDeactivationGestures, true);
  m.attr("DEFAULT_ACTIVATION") = text(kDefaultActivation);
  m.attr("DEFAULT_DEACTIVATION") = text(kDefaultDeactivation);

  py::dict modes;
  for (const auto& mode : kControlModes) {
    py::dict entry;
    entry["label"] = text(mode.label);
    entry["zoom"] = py::bool_(mode.zoom);
    entry["pan"] = py::bool_(mode.pan);
    entry["swipe"] = py::bool_(mode.swipe);
    entry["scroll"] = py::bool_(mode.scroll);
    modes[text(mode.id)] = entry;
  }
  m.attr("CONTROL_MODES") = modes;
  m.attr("DEFAULT_MODE") = text(kDefaultMode);

  py::dict targets;
  for (const auto& target : kSwipeTargets) {
    py::dict entry;
    entry["label"] = text(target.label);
    entry["prev"] = text(target.prev);
    entry["prev_emoji"] = text(target.prev_emoji);
    entry["next"] = text(target.next);
    entry["next_emoji"] = text(target.next_emoji);
    targets[text(target.id)] = entry;
  }
  m.attr("SWIPE_TARGETS") = targets;
  m.attr("DEFAULT_SWIPE_TARGET") = text(kDefaultSwipeTarget);

  py::dict axes;
  for (const auto& axis : kSwipeAxes) {
    py::dict entry;
    entry["label"] = text(axis.label);
    entry["hint"] = text(axis.hint);
    axes[text(axis.id)] = entry;
  }
  m.attr("SWIPE_AXES") = axes;
  m.attr("DEFAULT_SWIPE_AXIS") = text(kDefaultSwipeAxis);

  m.attr("SENSITIVITY_MIN") = py::int_(kSensitivityMin);
  m.attr("SENSITIVITY_MAX") = py::int_(kSensitivityMax);
  m.attr("DEFAULT_SENSITIVITY") = py::int_(kDefaultSensitivity);
  m.attr("SENSITIVITY_STEP") = py::float_(kSensitivityStep);
  py::dict labels;
  for (const auto& label : kSensitivityLabels) labels[py::int_(label.level)] = text(label.text);
  m.attr("SENSITIVITY_LABELS") = labels;
  py::tuple features(kSensitivityFeatures.size());
  for (std::size_t i = 0; i < kSensitivityFeatures.size(); ++i) {
    features[i] = text(kSensitivityFeatures[i]);
  }
  m.attr("SENSITIVITY_FEATURES") = features;
}

void bind_sensitivity(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  m.def(
      "clamp_sensitivity", [](py::handle level) { return clamp_level(level); }, py::arg("level"),
      "A usable 1-5 level from whatever the panel or the CLI passed down.");
  m.def(
      "sensitivity_factor", [](py::handle level) { return sensitivity_factor(clamp_level(level)); },
      py::arg("level"), "Multiplier for a 1-5 dial. Above 1.0 means 'more responsive'.");
  m.def("shrink", &shrink, py::arg("value"), py::arg("factor"), py::arg("floor") = 0.0,
        "Scale a threshold or interval under a dial: smaller as the dial goes up, never below "
        "floor.");
}

void bind_zoom_methods(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  py::dict methods;
  for (const auto& entry : kZoomMethods) {
    methods[text(entry.app_id)] = text(to_word(entry.method));
  }
  m.attr("ZOOM_METHODS") = methods;
  m.attr("DEFAULT_ZOOM_METHOD") = text(to_word(kDefaultZoomMethod));
  // The home folder in effect now; the file itself is not touched.
  m.attr("ZOOM_METHOD_OVERRIDES") =
      py::module_::import("pathlib").attr("Path").attr("home")() / text(kZoomOverridesFileName);

  py::weakref module(m);
  m.def(
      "frontmost_bundle_id",
      [module]() -> py::object { return module().attr("osbackend").attr("frontmost_app_id")(); },
      "The identifier of the application in front, as the platform layer gives it.");
  m.def(
      "zoom_method_for",
      [module](py::object bundle_id) -> py::str {
        const int given = PyObject_IsTrue(bundle_id.ptr());
        if (given < 0) throw py::error_already_set();
        if (given == 0) return text(to_word(kDefaultZoomMethod));
        if (!py::isinstance<py::str>(bundle_id)) {
          throw py::type_error("bundle_id must be a text or None");
        }
        const std::string app = bundle_id.cast<std::string>();
        return text(to_word(module_zoom_method(module(), app, engine_log())));
      },
      py::arg("bundle_id"), "'scroll' or 'keys' for this app, user overrides winning.");
}

void bind_pose_helpers(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  py::dict tuning;
  for (const auto& t : kSwipeTuning) {
    py::dict entry;
    entry["spans"] = py::float_(t.spans);
    entry["floor"] = py::float_(t.floor);
    entry["cooldown"] = py::float_(t.cooldown);
    tuning[text(t.id)] = entry;
  }
  m.attr("SWIPE_TUNING") = tuning;
  m.attr("PALM_NORMAL_SIGN") = py::float_(kPalmNormalSign);

  m.def("pose_matches", &py_pose_matches, py::arg("fingers"), py::arg("pose_name"),
        "True when the detector's finger pattern satisfies the named pose.");
  m.def(
      "palm_facing",
      [](py::handle landmarks) -> py::object {
        const auto facing = py_palm_facing(landmarks);
        if (!facing) return py::none();
        return text(to_word(*facing));
      },
      py::arg("landmarks"), "'palm' or 'back', from the sign of the palm normal.");
}

ZoomMethod module_zoom_method(py::handle module, std::string_view app_id, Log& log) {
  if (app_id.empty()) return kDefaultZoomMethod;
  std::filesystem::path file;
  try {
    py::object path = module.attr("ZOOM_METHOD_OVERRIDES");
    py::bytes raw = py::module_::import("os").attr("fsencode")(path);
    file = std::filesystem::path(std::string(raw));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // A host left ZOOM_METHOD_OVERRIDES naming no file: as an unusable file.
    log.warning("Ignoring .corvanti_zoom_apps.json: " + py::str(e.value()).cast<std::string>());
    return zoom_method_in_table(app_id);
  }
  return zoom_method_for(app_id, file, log);
}

void set_rail_constants(py::object controller_class) {
  controller_class.attr("RAIL_WIDTH") = py::int_(kRailWidth);
  controller_class.attr("RAIL_HEIGHT") = py::int_(kRailHeight);
  controller_class.attr("RAIL_IDLE_BG") = text(kRailIdleBg);
  controller_class.attr("RAIL_ACTIVE_BG") = text(kRailActiveBg);
  controller_class.attr("RAIL_STOP_FACE") = text(kRailStopFace);
  controller_class.attr("RAIL_STOP_GLYPH") = text(kRailStopGlyph);
}

}  // namespace gestrix::python
