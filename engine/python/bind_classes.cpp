// StillnessTracker and GestureSequence as Python sees them (rows 20-21).
#include <pybind11/stl.h>

#include <utility>

#include "engine/config/gesture_sequence.hpp"
#include "engine/config/stillness.hpp"
#include "engine/python/bindings.hpp"
#include "engine/python/py_hand.hpp"
#include "engine/python/py_ports.hpp"

namespace gestrix::python {

namespace {

constexpr const char* kStillnessDoc =
    "Rolling window of wrist positions that tells a held pause from a hand in motion: "
    "a talking presenter's hand keeps moving, so a held pose on a still hand is hard to "
    "hit by accident.";

constexpr const char* kSequenceDoc =
    "Drives one configurable gesture: walk the poses in order, then hold the last one, "
    "with tolerance for the odd dropped frame and optional orientation and stillness "
    "gates.";

// The Python face of a sequence: the core object (shared with its C++ owner,
// if any), the mapping it was made from, and the words a host gave for its
// steps and facing, which read back as given (a pose or side the engine does
// not know included).
struct SequenceFace {
  std::shared_ptr<GestureSequence> core;
  py::object spec;
  std::optional<std::vector<std::string>> step_words;
  std::optional<std::optional<std::string>> facing_word;
};

std::vector<GestureStep> steps_of(const std::vector<std::string>& words) {
  std::vector<GestureStep> steps;
  for (const std::string& word : words) steps.push_back(from_word<PoseId>(word));
  return steps;
}

std::vector<std::string> words_of(const std::vector<GestureStep>& steps) {
  std::vector<std::string> words;
  for (const GestureStep& step : steps) words.emplace_back(step ? to_word(*step) : "");
  return words;
}

FacingGate gate_of(const std::optional<std::string>& word) {
  return word ? facing_gate_of(*word) : FacingGate::kNone;
}

std::optional<std::string> word_of(FacingGate gate) {
  switch (gate) {
    case FacingGate::kPalm:
      return std::string(to_word(Facing::kPalm));
    case FacingGate::kBack:
      return std::string(to_word(Facing::kBack));
    case FacingGate::kNone:
    case FacingGate::kUnknown:
      break;
  }
  return std::nullopt;
}

// A gesture mapping as the host wrote it: the engine's gesture, and the
// words the host gave for its steps and facing.
struct HostGesture {
  GestureSpec gesture;
  std::vector<std::string> step_words;
  std::optional<std::string> facing_word;
};

std::optional<std::string> optional_text(py::handle value, const char* what) {
  if (value.is_none()) return std::nullopt;
  if (!py::isinstance<py::str>(value))
    throw py::type_error(std::string(what) + " must be a text or None");
  return value.cast<std::string>();
}

// Reads a gesture mapping the way the engine's tables are read: through
// the mapping's get(), with the documented default for each missing field.
HostGesture gesture_from_mapping(py::handle mapping) {
  py::object get = mapping.attr("get");  // AttributeError for a non-mapping
  HostGesture host;
  GestureSpec& out = host.gesture;
  py::object label = get("label");
  if (py::isinstance<py::str>(label)) out.label = label.cast<std::string>();
  for (py::handle step : py::list(get("steps", py::list()))) {
    if (!py::isinstance<py::str>(step)) throw py::type_error("gesture steps must be pose names");
    host.step_words.push_back(step.cast<std::string>());
  }
  // float() rules: numbers and texts holding a number.
  PyObject* hold = PyNumber_Float(get("hold", 0.0).ptr());
  if (hold == nullptr) throw py::error_already_set();
  out.hold = PyFloat_AS_DOUBLE(hold);
  Py_DECREF(hold);
  py::object facing = get("facing");
  const int facing_on = PyObject_IsTrue(facing.ptr());
  if (facing_on < 0) throw py::error_already_set();
  if (facing_on) host.facing_word = optional_text(facing, "facing");
  const int still = PyObject_IsTrue(get("still", false).ptr());
  if (still < 0) throw py::error_already_set();
  out.still = still != 0;
  out.steps = steps_of(host.step_words);
  out.facing = gate_of(host.facing_word);
  return host;
}

py::list samples_list(const StillnessTracker& t) {
  py::list out;
  for (const auto& [x, y] : t.samples) out.append(py::make_tuple(x, y));
  return out;
}

}  // namespace

void bind_stillness_tracker(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  bind_class_once<StillnessTracker, std::shared_ptr<StillnessTracker>>(
      m, "StillnessTracker",
      [](auto& cls) {
        cls.def(py::init<int, double, int>(), py::arg("window") = StillnessTracker::kDefaultWindow,
                py::arg("threshold") = StillnessTracker::kDefaultThreshold,
                py::arg("min_samples") = StillnessTracker::kDefaultMinSamples);
        cls.def_readwrite("window", &StillnessTracker::window);
        cls.def_readwrite("threshold", &StillnessTracker::threshold);
        cls.def_readwrite("min_samples", &StillnessTracker::min_samples);
        // A fresh list of (x, y) pairs on each read; assign a list to replace.
        cls.def_property(
            "samples", &samples_list,
            [](StillnessTracker& t, const std::vector<std::pair<double, double>>& samples) {
              t.samples.assign(samples.begin(), samples.end());
            });
        cls.def(
            "add", [](StillnessTracker& t, py::handle landmarks) { t.add(py_wrist(landmarks)); },
            py::arg("landmarks"));
        // Bound through references: a method bound from a member pointer
        // without named arguments takes None for self and calls through null.
        cls.def("reset", [](StillnessTracker& t) { t.reset(); });
        cls.def(
            "movement_range", [](const StillnessTracker& t) { return t.movement_range(); },
            "Largest travel on either axis across the window, or None if short.");
        cls.def("is_still", [](const StillnessTracker& t) { return t.is_still(); });
      },
      kStillnessDoc, py::dynamic_attr());
}

void bind_gesture_sequence(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  bind_class_once<SequenceFace>(
      m, "GestureSequence",
      [](auto& cls) {
        cls.attr("BREAK_FRAMES") = py::int_(kBreakFrames);
        cls.def(py::init([](py::object spec, std::string name) {
                  HostGesture host = gesture_from_mapping(spec);
                  auto core = std::make_shared<GestureSequence>(host.gesture, std::move(name),
                                                                engine_log());
                  return SequenceFace{std::move(core), std::move(spec), std::move(host.step_words),
                                      std::move(host.facing_word)};
                }),
                py::arg("spec"), py::arg("name") = "gesture");

        auto rw = [&cls](const char* name, auto get, auto set) {
          cls.def_property(
              name, [get](const SequenceFace& s) { return get(*s.core); },
              [set](SequenceFace& s, decltype(get(std::declval<GestureSequence&>())) v) {
                set(*s.core, std::move(v));
              });
        };
        rw(
            "name", [](GestureSequence& g) { return g.name; },
            [](GestureSequence& g, std::string v) { g.name = std::move(v); });
        cls.def_readwrite("spec", &SequenceFace::spec);
        cls.def_property(
            "steps",
            [](const SequenceFace& s) {
              return s.step_words ? *s.step_words : words_of(s.core->steps);
            },
            [](SequenceFace& s, std::vector<std::string> v) {
              s.core->steps = steps_of(v);
              s.step_words = std::move(v);
            });
        rw(
            "hold_seconds", [](GestureSequence& g) { return g.hold_seconds; },
            [](GestureSequence& g, double v) { g.hold_seconds = v; });
        cls.def_property(
            "required_facing",
            [](const SequenceFace& s) {
              return s.facing_word ? *s.facing_word : word_of(s.core->required_facing);
            },
            [](SequenceFace& s, std::optional<std::string> v) {
              s.core->required_facing = gate_of(v);
              s.facing_word = std::move(v);
            });
        rw(
            "require_still", [](GestureSequence& g) { return g.require_still; },
            [](GestureSequence& g, bool v) { g.require_still = v; });
        rw(
            "stillness", [](GestureSequence& g) { return g.stillness; },
            [](GestureSequence& g, std::shared_ptr<StillnessTracker> v) {
              g.stillness = std::move(v);
            });
        rw(
            "step_index", [](GestureSequence& g) { return g.step_index; },
            [](GestureSequence& g, std::size_t v) { g.step_index = v; });
        rw(
            "hold_start", [](GestureSequence& g) { return g.hold_start; },
            [](GestureSequence& g, std::optional<double> v) { g.hold_start = v; });
        rw(
            "break_frames", [](GestureSequence& g) { return g.break_frames; },
            [](GestureSequence& g, int v) { g.break_frames = v; });
        // A pose the engine does not know is never lingered in: it reads back
        // as None.
        cls.def_property(
            "last_matched",
            [](const SequenceFace& s) -> std::optional<std::string> {
              if (!s.core->last_matched) return std::nullopt;
              return std::string(to_word(*s.core->last_matched));
            },
            [](SequenceFace& s, std::optional<std::string> v) {
              s.core->last_matched = v ? from_word<PoseId>(*v) : std::nullopt;
            });

        cls.def_property_readonly("label", [](const SequenceFace& s) -> py::object {
          return s.spec.attr("get")("label", s.core->name);
        });
        cls.def("reset", [](SequenceFace& s) { s.core->reset(); });
        cls.def(
            "progress", [](SequenceFace& s) { return s.core->progress(engine_clock().now()); },
            "How far into the final hold we are, 0.0-1.0.");
        cls.def(
            "_gates_pass",
            [](SequenceFace& s, py::handle landmarks) {
              PyHandFrame frame(py::none(), landmarks);
              return s.core->gates_pass(frame);
            },
            py::arg("landmarks"));
        cls.def(
            "update",
            [](py::object self, py::handle fingers, py::handle landmarks) {
              auto& s = self.cast<SequenceFace&>();
              // Read through the instance, so a host may tune one sequence.
              s.core->break_limit = self.attr("BREAK_FRAMES").cast<int>();
              PyHandFrame frame(fingers, landmarks);
              return s.core->update(frame, engine_clock().now());
            },
            py::arg("fingers"), py::arg("landmarks"),
            "Feed one frame. True only on the frame the gesture completes.");
      },
      kSequenceDoc, py::dynamic_attr());
}

py::object wrap_gesture_sequence(std::shared_ptr<GestureSequence> sequence, py::object spec) {
  return py::cast(SequenceFace{std::move(sequence), std::move(spec), std::nullopt, std::nullopt});
}

}  // namespace gestrix::python
