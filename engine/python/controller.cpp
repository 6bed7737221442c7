// The Python face of HandGestureController: the constructor with its fifteen
// keywords, the fields of the tracking state as properties, and the methods
// of subsystem 2 by name. The state itself lives in the typed C++ core.
#include "engine/python/controller.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "engine/adapters/opencv_camera.hpp"
#include "engine/config/hand_rules.hpp"
#include "engine/config/tables.hpp"
#include "engine/python/actions_face.hpp"
#include "engine/python/bindings.hpp"
#include "engine/python/controller_ports.hpp"
#include "engine/python/no_attribute.hpp"
#include "engine/python/py_ports.hpp"
#include "engine/python/words.hpp"
#include "engine/tracking/controller.hpp"
#include "engine/tracking/right_hand.hpp"
#include "engine/tracking/settings.hpp"
#include "osbackend/xtest_input.hpp"
#include "vocabulary/engine_options.hpp"

namespace gestrix::python {
namespace {

using namespace pybind11::literals;

// ---- conversions ------------------------------------------------------------

// A settings word: a text as given; anything else is no key of any table.
std::string word_of(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return std::string("\x01not a word");
  return value.cast<std::string>();
}

// A dial value read as an integer the way int() reads it; what int() cannot
// read counts as the default level. An infinite number raises, as int() does.
long long level_of(py::handle value) {
  PyObject* number = PyNumber_Long(value.ptr());
  if (number == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return kDefaultSensitivity;
    }
    throw py::error_already_set();
  }
  int overflow = 0;
  const long long level = PyLong_AsLongLongAndOverflow(number, &overflow);
  Py_DECREF(number);
  if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  return level;
}

Point point_of(py::handle p) {
  using actions_face::finite_coordinate;
  Point out;
  out.x = finite_coordinate(p.attr("x"));
  out.y = finite_coordinate(p.attr("y"));
  if (py::hasattr(p, "z")) out.z = finite_coordinate(p.attr("z"));
  return out;
}

// Hand landmarks as the landmark model gives them: an object whose member
// `landmark` lists 21 points with x and y.
HandLandmarks landmarks_of(py::handle hand) {
  py::sequence points = hand.attr("landmark");
  if (py::len(points) < static_cast<std::size_t>(kLandmarkCount)) {
    throw py::index_error("list index out of range");
  }
  HandLandmarks out{};
  for (int i = 0; i < kLandmarkCount; ++i) out[i] = point_of(points[i]);
  return out;
}

FingerFlags fingers_of(py::handle fingers) {
  py::sequence seq = py::reinterpret_borrow<py::sequence>(fingers);
  FingerFlags out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    py::object v = seq[i];
    out[i] = truth(v.attr("__eq__")(1)) ? 1 : 0;
  }
  return out;
}

// The landmark model's two result lists walked in step, as far as the
// shorter reaches.
std::vector<LandmarkHand> hands_of(py::handle multi_hand_landmarks, py::handle multi_handedness) {
  std::vector<LandmarkHand> hands;
  if (multi_hand_landmarks.is_none() || multi_handedness.is_none()) return hands;
  py::sequence lms = py::reinterpret_borrow<py::sequence>(multi_hand_landmarks);
  py::sequence hds = py::reinterpret_borrow<py::sequence>(multi_handedness);
  const std::size_t n = std::min(py::len(lms), py::len(hds));
  for (std::size_t i = 0; i < n; ++i) {
    py::object first = hds[i].attr("classification")[py::int_(0)];
    LandmarkHand hand;
    hand.landmarks = landmarks_of(lms[i]);
    py::object label = first.attr("label");
    if (!PyUnicode_Check(label.ptr())) throw py::type_error("mp_label must be str");
    hand.side = from_word<Handedness>(label.cast<std::string>());
    hand.score = first.attr("score").cast<double>();
    hands.push_back(std::move(hand));
  }
  return hands;
}

py::array_t<std::uint8_t> to_numpy(const cv::Mat& image) {
  cv::Mat m = image.isContinuous() ? image : image.clone();
  py::array_t<std::uint8_t> out({m.rows, m.cols, m.channels()});
  std::memcpy(out.mutable_data(), m.data, m.total() * m.elemSize());
  return out;
}

// A numpy image painted in place: checked before its buffer is wrapped.
cv::Mat wrap_bgr(py::handle image) {
  if (!py::isinstance<py::array>(image)) throw py::type_error("frame_bgr must be a numpy image");
  py::array a = py::reinterpret_borrow<py::array>(image);
  if (!a.dtype().is(py::dtype::of<std::uint8_t>()) || a.ndim() != 3 || a.shape(2) != 3 ||
      !(a.flags() & py::array::c_style) || !a.writeable()) {
    throw py::type_error("frame_bgr must be a writable, contiguous uint8 image of shape (h, w, 3)");
  }
  return cv::Mat(static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)), CV_8UC3,
                 a.mutable_data());
}

py::object optional_float(const std::optional<double>& v) {
  return v ? py::object(py::float_(*v)) : py::object(py::none());
}

py::tuple bgr(const cv::Scalar& s) {
  return py::make_tuple(static_cast<int>(s[0]), static_cast<int>(s[1]), static_cast<int>(s[2]));
}

// ---- small views of the shared capture objects --------------------------

// Each view keeps its controller alive, so the parts it points into stay.
struct QueueView {
  FrameQueue* queue;
  py::object owner;
};
struct EventView {
  CaptureThread* thread;
  py::object owner;
};
struct ThreadView {
  CaptureThread* thread;
  py::object owner;
};
struct CameraView {
  SharedCamera* camera;
  py::object owner;
};
// The hand detector the pipeline asks for finger flags, with the settings it
// was built with.
struct DetectorView {
  FingerDetector* detector;
  double detection_con;
  double min_track_con;
  py::object owner;
};
constexpr std::array<const char*, 5> kFingerNames = {"thumb", "index", "middle", "ring", "pinky"};
// The GestureSequence behind a recogniser, as the module's own class shows
// it, over the table entry it reads its label from.
py::object sequence_face(GestureRecogniser* recogniser, const char* table, std::string_view word,
                         const char* field) {
  auto* configured = dynamic_cast<SequenceRecogniser*>(recogniser);
  if (configured == nullptr) no_attribute(field);
  py::object spec = py::module_::import("gestrix").attr(table)[py::str(std::string(word))];
  return wrap_gesture_sequence(configured->sequence(), spec);
}
struct LandmarkerView {
  FramePipeline* pipeline;
  py::object owner;
};

py::object owner_of(Controller& c) {
  return py::cast(&c, py::return_value_policy::reference);
}

// Every controller alive, so that the interpreter's exit lets go of what
// each holds: one left in a global is never destroyed before the process
// ends, and the X server keeps a key held by a client that has gone.
// Touched with the GIL held only.
std::set<Controller*>& live_controllers() {
  static std::set<Controller*> controllers;
  return controllers;
}

void close_live_controllers() {
  const std::set<Controller*> controllers = live_controllers();
  for (Controller* c : controllers) {
    try {
      c->close();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing a HandGestureController at exit");
    } catch (const std::exception&) {
      // The exit goes on; the input sink still lets its keys up.
    }
  }
}

// Frame loops running in this process.
std::atomic<int> g_running_loops{0};

// A library that ends the process while a frame loop runs (Xlib once Tk's
// connection is lost, the preview's toolkit once its own is) calls exit(),
// whose clean-up of static objects pulls them from under the capture thread
// and crashes, the keys still held. The interpreter's own exit cannot come
// while a loop runs: the loop unwinds first.
void end_at_exit_while_running() {
  if (g_running_loops.load() == 0) return;
  osbackend::release_all_held_input();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void guard_exit_while_running() {
  // Registered once the loop has made its windows, so that it runs before
  // the clean-up their toolkit registered when it started.
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(end_at_exit_while_running);
    osbackend::end_process_when_a_window_connection_is_lost();
  });
}

// ---- the controller ------------------------------------------------------

Controller::Controller(const ControllerArgs& args) : root(args.root) {
  // Refused before anything is opened, so nothing is left to let go.
  const py::module_ threading = py::module_::import("threading");
  if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) {
    throw std::runtime_error(
        "HandGestureController must be built on the main thread: its windows work only there");
  }
  // The process-wide adapters outlive every controller: held, not owned.
  clock = std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &engine_clock());
  log = std::shared_ptr<Log>(std::shared_ptr<Log>(), &engine_log());
  app::BuiltEngine engine;
  try {
    engine = app::build_controller(normalise(args), python_host(*this, args));
  } catch (const Interrupted&) {
    // The camera error box was interrupted: what the signal's handler raised.
    raise_pending_error();
  }
  core = std::move(engine.controller);
  overlays_ = python_overlays(*this, engine.rail);
  live_controllers().insert(this);
}

Controller::~Controller() {
  live_controllers().erase(this);
  try {
    close();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("closing a HandGestureController");
  } catch (const std::exception&) {
    // Being destroyed: nobody to tell. The input sink still lets its keys up.
  }
  // The ports hold Python objects: they go with the GIL held.
  overlays_.reset();
  core.reset();
}

void Controller::close() {
  py::gil_scoped_release release;
  core->close();
}

ControllerSettings Controller::normalise(const ControllerArgs& a) {
  RawSettings raw;
  if (!PyLong_Check(a.camera_id.ptr())) {
    throw py::type_error("camera_id must be an integer camera index");
  }
  int overflow = 0;
  const long long camera_id = PyLong_AsLongLongAndOverflow(a.camera_id.ptr(), &overflow);
  if (overflow != 0 || camera_id < INT_MIN || camera_id > INT_MAX) {
    throw py::value_error("camera_id " + py::repr(a.camera_id).cast<std::string>() +
                          " is out of range");
  }
  raw.camera_id = static_cast<int>(camera_id);
  raw.detection_confidence = py::float_(a.detection_confidence).cast<double>();
  raw.min_track_confidence = py::float_(a.min_track_confidence).cast<double>();
  raw.flip_camera = truth(a.flip_camera);
  raw.activation = word_of(a.activation);
  raw.deactivation = word_of(a.deactivation);
  raw.control_mode = word_of(a.control_mode);
  raw.swipe_target = word_of(a.swipe_target);
  raw.swipe_axis = word_of(a.swipe_axis);
  raw.zoom_sensitivity = level_of(a.zoom_sensitivity);
  raw.drag_sensitivity = level_of(a.drag_sensitivity);
  raw.scroll_sensitivity = level_of(a.scroll_sensitivity);
  raw.swipe_sensitivity = level_of(a.swipe_sensitivity);
  return normalise_settings(raw);
}

void Controller::check_thread(const char* what) const {
  if (on_owner_thread()) return;
  throw std::runtime_error(std::string(what) +
                           ": a HandGestureController is used only on the thread that built it, "
                           "where its frame loop runs; from another thread, close() stops it");
}

FramePipeline& Controller::pipeline(const char* field, const char* caller) {
  check_thread(caller != nullptr ? caller : field);
  FramePipeline* p = core->pipeline();
  if (p == nullptr) no_attribute(field);
  return *p;
}

Activation& Controller::activation(const char* field, const char* caller) {
  check_thread(caller != nullptr ? caller : field);
  Activation* a = core->activation();
  if (a == nullptr) no_attribute(field);
  return *a;
}

GestureActions& Controller::actions(const char* field, const char* caller) {
  check_thread(caller != nullptr ? caller : field);
  GestureActions* a = core->actions();
  if (a == nullptr) no_attribute(field);
  return *a;
}

feedback::TkOverlays& Controller::overlays(const char* field) {
  if (!overlays_) no_attribute(field);
  return *overlays_;
}

void Controller::run() {
  {
    py::gil_scoped_release release;
    struct Running {
      explicit Running(std::atomic<bool>& running) : flag(running) {
        ++g_running_loops;
        flag = true;
      }
      ~Running() {
        flag = false;
        --g_running_loops;
      }
      std::atomic<bool>& flag;
    };
    // Run from another thread is refused by the core, and must not count.
    std::optional<Running> running;
    if (on_owner_thread()) running.emplace(running_);
    try {
      core->run();
    } catch (const Interrupted&) {
      // The pending Python error is raised below, with the GIL held.
    } catch (const std::exception&) {
      if (!pending_error) throw;
    }
  }
  if (pending_error) raise_pending_error();
}

void Controller::raise_pending_error() {
  if (!pending_error) throw std::runtime_error("interrupted");
  py::error_already_set e = std::move(*pending_error);
  pending_error.reset();
  e.restore();
  throw py::error_already_set();
}

namespace {

template <class Get, class Set>
void field(py::class_<Controller>& cls, const char* name, Get get, Set set) {
  cls.def_property(
      name, [get, name](Controller& c) { return get(c, name); },
      [set, name](Controller& c, py::object v) { set(c, name, v); });
}

template <class Get>
void field_ro(py::class_<Controller>& cls, const char* name, Get get) {
  cls.def_property_readonly(name, [get, name](Controller& c) { return get(c, name); });
}

// A field of one of the pipeline's groups (tracking, tracking_tuning).
#define PIPELINE_FIELD(group, name, type)                                                          \
  field(                                                                                           \
      cls, #name, [](Controller& c, const char* n) { return py::cast(c.pipeline(n).group.name); }, \
      [](Controller& c, const char* n, py::object v) {                                             \
        c.pipeline(n).group.name = v.cast<type>();                                                 \
      })
#define TRACKING_FIELD(name, type) PIPELINE_FIELD(tracking, name, type)
#define TRACKING_TUNING_FIELD(name, type) PIPELINE_FIELD(tracking_tuning, name, type)

#define ARMED_FIELD(name, type)                                                          \
  field(                                                                                 \
      cls, #name,                                                                        \
      [](Controller& c, const char* n) { return py::cast(c.activation(n).state.name); }, \
      [](Controller& c, const char* n, py::object v) {                                   \
        c.activation(n).state.name = v.cast<type>();                                     \
      })

// The host's status record: nine entries in this order, of which two mirror
// the armed flags.
constexpr std::array<std::string_view, 9> kStatusRecordKeys = {"st1", "st2",  "st3",  "tt1", "tt2",
                                                               "tt3", "st_1", "st_2", "st_3"};
constexpr std::string_view kArmedKey = "st3";
constexpr std::string_view kDisarmedKey = "st_3";

void bind_fields(py::class_<Controller>& cls) {
  cls.def_property_readonly("camera_ready", [](Controller& c) { return c.core->camera_ready(); });
  cls.def_property_readonly("wCam", [](Controller&) { return kRequestedWidth; });
  cls.def_property_readonly("hCam", [](Controller&) { return kRequestedHeight; });
  cls.def_property_readonly("cap", [](Controller& c) {
    return CameraView{c.core->camera(), owner_of(c)};
  });
  field(
      cls, "flip_camera",
      [](Controller& c, const char* n) { return py::cast(c.pipeline(n).flip_camera); },
      [](Controller& c, const char* n, py::object v) { c.pipeline(n).flip_camera = truth(v); });
  TRACKING_FIELD(masking_enabled, bool);
  field(
      cls, "last_right_hand_time",
      [](Controller& c, const char* n) {
        return optional_float(c.pipeline(n).tracking.last_right_hand_time);
      },
      [](Controller& c, const char* n, py::object v) {
        c.pipeline(n).tracking.last_right_hand_time =
            v.is_none() ? std::nullopt : std::optional<double>(v.cast<double>());
      });
  TRACKING_TUNING_FIELD(hand_loss_duration, double);
  TRACKING_FIELD(gesture_masking_enabled, bool);
  field(
      cls, "gesture_masking_start_time",
      [](Controller& c, const char* n) {
        return optional_float(c.pipeline(n).tracking.gesture_masking_start_time);
      },
      [](Controller& c, const char* n, py::object v) {
        c.pipeline(n).tracking.gesture_masking_start_time =
            v.is_none() ? std::nullopt : std::optional<double>(v.cast<double>());
      });
  TRACKING_TUNING_FIELD(gesture_masking_duration, double);
  TRACKING_FIELD(right_hand_detected, bool);
  TRACKING_FIELD(right_hand_lost_frames, int);
  TRACKING_TUNING_FIELD(max_lost_frames, int);
  TRACKING_FIELD(search_mode, bool);
  TRACKING_FIELD(tracking_mode_frames, int);
  TRACKING_TUNING_FIELD(min_tracking_frames, int);
  TRACKING_FIELD(right_hand_confirmed_once, bool);
  field(
      cls, "detection_mode",
      [](Controller& c, const char* n) {
        const auto& mode = c.pipeline(n).tracking.detection_mode;
        if (!mode) no_attribute(n);
        return py::cast(*mode);
      },
      [](Controller& c, const char* n, py::object v) {
        c.pipeline(n).tracking.detection_mode = truth(v);
      });
  field(
      cls, "frame_count",
      [](Controller& c, const char* n) { return py::cast(c.pipeline(n).rate.frame_count); },
      [](Controller& c, const char* n, py::object v) {
        c.pipeline(n).rate.frame_count = v.cast<std::int64_t>();
      });
  field(
      cls, "ptime", [](Controller& c, const char* n) { return py::cast(c.pipeline(n).rate.ptime); },
      [](Controller& c, const char* n, py::object v) {
        c.pipeline(n).rate.ptime = v.cast<double>();
      });

  field_ro(cls, "radius",
           [](Controller& c, const char* n) { return py::cast(c.pipeline(n).disc.radius); });
  field_ro(cls, "center", [](Controller& c, const char* n) {
    const cv::Point p = c.pipeline(n).disc.center;
    return py::object(py::make_tuple(p.x, p.y));
  });
  field_ro(cls, "color",
           [](Controller& c, const char* n) { return py::object(bgr(c.pipeline(n).disc.color)); });
  field_ro(cls, "color3",
           [](Controller& c, const char* n) { return py::object(bgr(c.pipeline(n).disc.color3)); });
  field_ro(cls, "thickness",
           [](Controller& c, const char* n) { return py::cast(c.pipeline(n).disc.thickness); });

  ARMED_FIELD(controller_active, bool);
  ARMED_FIELD(was_deactivated, bool);
  field(
      cls, "mode",
      [](Controller& c, const char* n) {
        return py::cast(static_cast<int>(c.activation(n).state.mode));
      },
      [](Controller& c, const char* n, py::object v) {
        c.activation(n).state.mode = static_cast<ArmedMode>(v.cast<int>());
      });
  // The status record's nine entries; only "st3" and "st_3" mirror anything,
  // the others read 0.
  field(
      cls, "gesture_state",
      [](Controller& c, const char* n) {
        const StatusMirror& m = c.activation(n).state.mirror;
        py::dict d;
        for (const std::string_view key : kStatusRecordKeys) {
          d[py::str(key.data(), key.size())] = key == kArmedKey      ? m.armed
                                               : key == kDisarmedKey ? m.disarmed
                                                                     : 0;
        }
        return py::object(d);
      },
      [](Controller& c, const char* n, py::object v) {
        StatusMirror& m = c.activation(n).state.mirror;
        py::dict d = v.cast<py::dict>();
        for (const std::string_view key : kStatusRecordKeys) {
          py::str k(key.data(), key.size());
          if (!d.contains(k)) continue;
          const int count = d[k].cast<int>();  // every entry must be a number
          if (key == kArmedKey) m.armed = count;
          if (key == kDisarmedKey) m.disarmed = count;
        }
      });

  field_ro(cls, "control_mode", [](Controller& c, const char* n) -> py::object {
    if (c.core->pipeline() == nullptr) no_attribute(n);
    return python::word_text(c.core->settings().control_mode);
  });

  // The capture thread's shared objects and the models.
  field_ro(cls, "frame_queue", [](Controller& c, const char* n) {
    if (c.core->frame_queue() == nullptr) no_attribute(n);
    return py::cast(QueueView{c.core->frame_queue(), owner_of(c)});
  });
  field_ro(cls, "stop_event", [](Controller& c, const char* n) {
    if (c.core->capture_thread() == nullptr) no_attribute(n);
    return py::cast(EventView{c.core->capture_thread(), owner_of(c)});
  });
  field_ro(cls, "capture_thread", [](Controller& c, const char* n) {
    if (c.core->capture_thread() == nullptr) no_attribute(n);
    return py::cast(ThreadView{c.core->capture_thread(), owner_of(c)});
  });
  field_ro(cls, "activation_seq", [](Controller& c, const char* n) {
    return sequence_face(c.core->activation_seq(), "ACTIVATION_GESTURES",
                         to_word(c.core->settings().activation), n);
  });
  field_ro(cls, "deactivation_seq", [](Controller& c, const char* n) {
    return sequence_face(c.core->deactivation_seq(), "DEACTIVATION_GESTURES",
                         to_word(c.core->settings().deactivation), n);
  });
  field_ro(cls, "hands_mp", [](Controller& c, const char* n) {
    return py::cast(LandmarkerView{&c.pipeline(n), owner_of(c)});
  });
  field_ro(cls, "detector", [](Controller& c, const char* n) {
    if (c.core->detector() == nullptr) no_attribute(n);
    const ControllerSettings& s = c.core->settings();
    return py::cast(DetectorView{c.core->detector(), s.detection_confidence, s.min_track_confidence,
                                 owner_of(c)});
  });
}

void bind_views(py::module_& m) {
  bind_class_once<QueueView>(m, "_FrameQueue", [](py::class_<QueueView>& c) {
    c.def("qsize", [](const QueueView& q) { return q.queue->size(); })
        .def("empty", [](const QueueView& q) { return q.queue->empty(); })
        .def("full", [](const QueueView& q) { return q.queue->full(); })
        .def_property_readonly("maxsize", [](const QueueView& q) { return q.queue->capacity(); });
  });
  bind_class_once<EventView>(m, "_StopEvent", [](py::class_<EventView>& c) {
    c.def("is_set", [](const EventView& e) { return e.thread->stop_requested(); });
  });
  bind_class_once<ThreadView>(m, "_CaptureThread", [](py::class_<ThreadView>& c) {
    c.def("is_alive", [](const ThreadView& t) { return t.thread->is_alive(); })
        .def_property_readonly("daemon", [](const ThreadView&) { return true; })
        .def(
            "join",
            [](const ThreadView& t, std::optional<double> timeout) {
              py::gil_scoped_release release;
              t.thread->join_for(std::chrono::duration<double>(timeout.value_or(1e9)));
            },
            py::arg("timeout") = py::none());
  });
  bind_class_once<CameraView>(m, "_Camera", [](py::class_<CameraView>& c) {
    c.def("isOpened", [](const CameraView& v) { return v.camera->is_opened(); });
  });
  bind_class_once<DetectorView>(m, "_HandDetector", [](py::class_<DetectorView>& c) {
    c.def_property_readonly("detectionCon", [](const DetectorView& d) { return d.detection_con; })
        .def_property_readonly("minTrackCon", [](const DetectorView& d) { return d.min_track_con; })
        .def_property_readonly("maxHands", [](const DetectorView&) { return 1; })
        .def(
            "findHands",
            [](const DetectorView& d, py::handle img) {
              d.owner.cast<Controller&>().check_thread("detector.findHands");
              // The engine's own detector: a call here is one more frame of its video.
              py::array a = py::module_::import("numpy").attr("ascontiguousarray")(img, "uint8");
              if (a.ndim() != 3 || a.shape(2) != 3) {
                throw py::type_error("img must be a uint8 BGR image of shape (h, w, 3)");
              }
              const cv::Mat bgr(static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)), CV_8UC3,
                                const_cast<void*>(a.data()));
              std::vector<DetectedHand> found;
              {
                py::gil_scoped_release release;
                d.detector->find_hands(bgr, found);
              }
              py::list hands;
              for (const DetectedHand& h : found) {
                py::list lm_list;
                for (const cv::Point3d& p : h.lm_list) {
                  lm_list.append(py::make_tuple(static_cast<int>(p.x), static_cast<int>(p.y),
                                                static_cast<int>(p.z)));
                }
                py::dict record;
                record["lmList"] = lm_list;
                record["center"] =
                    py::make_tuple(static_cast<int>(h.center.x), static_cast<int>(h.center.y));
                hands.append(record);
              }
              return py::make_tuple(hands, img);
            },
            py::arg("img"))
        .def(
            "fingersUp",
            [](const DetectorView& d, py::handle hand) {
              DetectedHand record;
              for (const py::handle p : py::reinterpret_borrow<py::sequence>(hand["lmList"])) {
                record.lm_list.emplace_back(p[py::int_(0)].cast<double>(),
                                            p[py::int_(1)].cast<double>(), 0.0);
              }
              if (record.lm_list.size() != static_cast<std::size_t>(kLandmarkCount)) {
                throw py::value_error("hand['lmList'] must hold 21 landmarks");
              }
              const FingerFlags flags = d.detector->fingers_up(record);
              py::list names, fingers;
              int count = 0;
              for (std::size_t i = 0; i < flags.size(); ++i) {
                fingers.append(flags[i]);
                if (flags[i] != 0) {
                  ++count;
                  names.append(kFingerNames[i]);
                }
              }
              return py::make_tuple(count, names, py::none(), py::none(), fingers);
            },
            py::arg("hand"));
  });
  bind_class_once<LandmarkerView>(m, "_LandmarkModel", [](py::class_<LandmarkerView>& c) {
    const auto options = [](const LandmarkerView& v) { return v.pipeline->hands_mp_options(); };
    c.def_property_readonly("max_num_hands",
                            [options](const LandmarkerView& v) { return options(v).max_num_hands; })
        .def_property_readonly(
            "min_detection_confidence",
            [options](const LandmarkerView& v) { return options(v).min_detection_confidence; })
        .def_property_readonly(
            "min_tracking_confidence",
            [options](const LandmarkerView& v) { return options(v).min_tracking_confidence; })
        .def_property_readonly("model_complexity", [options](const LandmarkerView& v) {
          const auto level = options(v).model_complexity;
          return level ? py::object(py::int_(*level)) : py::object(py::none());
        });
  });
}

void bind_methods(py::class_<Controller>& cls) {
  // Self through a reference, so that None is refused as an argument.
  cls.def("run", [](Controller& c) { c.run(); });
  cls.def("close", [](Controller& c) {
    // From another thread only a running loop is asked to stop: closing
    // tears down windows that belong to the controller's own thread.
    if (!c.on_owner_thread() && !c.running()) {
      throw std::runtime_error(
          "close: from another thread only a running HandGestureController is stopped; close "
          "an idle one on the thread that built it");
    }
    c.close();
  });
  cls.def_property_readonly("run_error", [](Controller& c) -> py::object {
    const auto& error = c.core->run_error();
    return error ? py::object(py::str(*error)) : py::object(py::none());
  });
  cls.def("process_frame", [](Controller& c) -> py::object {
    c.pipeline("process_frame");  // AttributeError when the camera never opened
    std::optional<cv::Mat> frame;
    {
      py::gil_scoped_release release;
      frame = c.core->process_frame();  // refuses a finished controller
    }
    if (!frame) return py::none();
    return to_numpy(*frame);
  });

  // Right-hand selection and detection modes.
  cls.def(
      "find_right_hand_only",
      [](Controller& c, py::object lms, py::object hds) -> py::object {
        if (lms.is_none() || hds.is_none() || py::len(lms) == 0 || py::len(hds) == 0) {
          return py::none();
        }
        const auto hands = hands_of(lms, hds);
        const auto i = choose_right_hand(hands, c.pipeline("flip_camera").flip_camera, *c.log);
        return i ? py::object(lms[py::int_(*i)]) : py::object(py::none());
      },
      py::arg("multi_hand_landmarks"), py::arg("multi_handedness"));
  cls.def(
      "find_right_hand",
      [](Controller& c, py::object lms, py::object hds) -> py::object {
        if (lms.is_none() || hds.is_none() || py::len(lms) == 0 || py::len(hds) == 0) {
          return py::none();
        }
        const auto i = first_right_hand(hands_of(lms, hds), c.pipeline("flip_camera").flip_camera);
        return i ? py::object(lms[py::int_(*i)]) : py::object(py::none());
      },
      py::arg("multi_hand_landmarks"), py::arg("multi_handedness"));
  cls.def(
      "_is_real_right",
      [](Controller& c, py::object label) {
        if (!PyUnicode_Check(label.ptr())) throw py::type_error("mp_label must be str");
        return is_real_right(from_word<Handedness>(label.cast<std::string>()),
                             c.pipeline("flip_camera").flip_camera);
      },
      py::arg("mp_label"));
  cls.def(
      "_mask_non_right_hands",
      [](Controller& c, py::object frame, py::object lms, py::object hds, py::object margin) {
        if (!PyNumber_Check(margin.ptr()) || PyUnicode_Check(margin.ptr())) {
          throw py::type_error("margin must be a number");
        }
        const int m = py::int_(margin).cast<int>();
        if (lms.is_none() || hds.is_none() || py::len(lms) == 0 || py::len(hds) == 0) return;
        cv::Mat image = wrap_bgr(frame);
        mask_non_right_hands(image, hands_of(lms, hds), c.pipeline("flip_camera").flip_camera, m);
      },
      py::arg("frame_bgr"), py::arg("multi_hand_landmarks"), py::arg("multi_handedness"),
      py::arg("margin") = 40);
  cls.def("switch_to_tracking_mode",
          [](Controller& c) { c.pipeline("switch_to_tracking_mode").switch_to_tracking_mode(); });
  cls.def("switch_to_search_mode",
          [](Controller& c) { c.pipeline("switch_to_search_mode").switch_to_search_mode(); });
  cls.def(
      "switch_detection_mode",
      [](Controller& c, py::object enable) {
        FramePipeline& p = c.pipeline("detection_mode", "switch_detection_mode");
        if (!p.tracking.detection_mode) no_attribute("detection_mode");
        p.switch_detection_mode(truth(enable));
      },
      py::arg("enable_detection") = true);
  cls.def("reset_mediapipe_tracking", [](Controller& c) {
    c.pipeline("hands_mp", "reset_mediapipe_tracking").reset_mediapipe_tracking();
  });

  // Activation and dispatch.
  cls.def("_sync_legacy_state", [](Controller& c) {
    c.activation("gesture_state", "_sync_legacy_state").sync_status_mirror();
  });
  cls.def("activate",
          [](Controller& c) { c.activation("controller_active", "activate").activate(); });
  cls.def("deactivate",
          [](Controller& c) { c.activation("controller_active", "deactivate").deactivate(); });
  cls.def(
      "update_activation_gestures",
      [](Controller& c, py::object fingers, py::object landmarks) {
        // None: no fingers were seen, which the gestures count as a foreign frame.
        std::optional<FingerFlags> f;
        if (!fingers.is_none()) f = fingers_of(fingers);
        std::optional<HandLandmarks> lm;
        if (!landmarks.is_none()) lm = landmarks_of(landmarks);
        c.activation("activation_seq", "update_activation_gestures")
            .update_activation_gestures(f ? &*f : nullptr, lm ? &*lm : nullptr, c.clock->now());
      },
      py::arg("fingers"), py::arg("landmarks"));
  cls.def("handle_hand_lost", [](Controller& c) {
    c.activation("activation_seq", "handle_hand_lost").handle_hand_lost();
  });
  cls.def(
      "update_continuous_gestures",
      [](Controller& c, py::object fingers, py::object landmarks) {
        const FingerFlags f = fingers_of(fingers);
        // A landmark record or a plain list of 21 points, as the gestures take them.
        const auto lm = actions_face::to_optional_landmarks(landmarks);
        c.activation("scroll_enabled", "update_continuous_gestures")
            .update_continuous_gestures(f, lm ? &*lm : nullptr, c.clock->now());
      },
      py::arg("fingers"), py::arg("landmarks"));

  // Predicates: the core's rules over the host's values, each finger read by
  // index and compared with the value's own __eq__.
  const auto rule = [](const FingerRule& r) {
    return [r](py::object fingers) {
      if (fingers.is_none()) return false;
      return follows(r, [&](int finger, int want) {
        py::object v = fingers[py::int_(finger)];
        return truth(v.attr("__eq__")(want));
      });
    };
  };
  cls.def_static("fingers_all_up", rule(kAllUp), py::arg("fingers"));
  cls.def_static("fingers_all_down", rule(kAllDown), py::arg("fingers"));
  cls.def_static("index_only", rule(kIndexOnly), py::arg("fingers"));
  cls.def(
      "detect_palm_or_back",
      [](Controller&, py::object hand) -> py::object {
        py::object points = hand.attr("landmark");
        HandLandmarks h{};
        h[kThumbTip] = point_of(points[py::int_(static_cast<int>(kThumbTip))]);
        h[kIndexTip] = point_of(points[py::int_(static_cast<int>(kIndexTip))]);
        return python::word_or_none(detect_palm_or_back(h));
      },
      py::arg("hand_landmarks"));
  cls.def(
      "thumb_direction",
      [](Controller&, py::object landmarks) -> py::object {
        HandLandmarks h{};
        try {
          py::object points = landmarks.attr("landmark");
          h[kThumbTip].y = points[py::int_(static_cast<int>(kThumbTip))].attr("y").cast<double>();
          h[kThumbMcp].y = points[py::int_(static_cast<int>(kThumbMcp))].attr("y").cast<double>();
        } catch (py::error_already_set& e) {
          if (e.matches(PyExc_AttributeError) || e.matches(PyExc_IndexError)) return py::none();
          throw;
        }
        return python::word_or_none(thumb_direction(h));
      },
      py::arg("landmarks"));
  cls.def(
      "get_fingers_status_from_mp",
      [](Controller&, py::object lm_list) {
        HandLandmarks h{};
        for (const Joint i : {kThumbIp, kThumbTip, kIndexPip, kIndexTip, kMiddlePip, kMiddleTip,
                              kRingPip, kRingTip, kPinkyPip, kPinkyTip}) {
          py::object point = lm_list[py::int_(static_cast<int>(i))];
          h[i].x = point[py::int_(0)].cast<double>();
          h[i].y = point[py::int_(1)].cast<double>();
        }
        if (py::len(lm_list) < static_cast<std::size_t>(kLandmarkCount)) {
          throw py::index_error("list index out of range");
        }
        const FingerFlags f = fingers_from_landmarks(h);
        return std::vector<int>(f.begin(), f.end());
      },
      py::arg("lmList"));
}

}  // namespace

namespace {

// An engine option's default as the constructor's keyword takes it: a word
// as text, a number as an integer.
py::object word_default(std::string_view keyword) {
  for (const app::EngineOption& o : app::kEngineOptions) {
    if (o.keyword != keyword) continue;
    if (o.kind == app::OptionKind::kWord) return py::str(std::string(o.default_word));
    return py::int_(o.default_number);
  }
  throw std::logic_error("no engine option " + std::string(keyword));
}

}  // namespace

py::tuple engine_options_tuple() {
  py::list out;
  for (const app::EngineOption& o : app::kEngineOptions) {
    const char* kind = o.kind == app::OptionKind::kCameraIndex ? "camera"
                       : o.kind == app::OptionKind::kWord      ? "word"
                                                               : "level";
    out.append(py::make_tuple(std::string(o.flag), std::string(o.keyword), kind,
                              std::string(o.table), word_default(o.keyword)));
  }
  return py::tuple(out);
}

void bind_controller(py::module_& m) {
  bind_views(m);
  py::module_::import("atexit").attr("register")(py::cpp_function(close_live_controllers));
  // The ten engine options as (flag, keyword, kind, table, default), in the
  // order the shell writes them: the entry script's parser reads them.
  m.attr("_ENGINE_OPTIONS") = engine_options_tuple();
  bind_class_once<Controller>(
      m, "HandGestureController",
      [](py::class_<Controller>& cls) {
        cls.def(
            py::init([](py::object camera_id, py::object detection_confidence,
                        py::object min_track_confidence, py::object root, py::object preferred_hand,
                        py::object flip_camera, py::object activation, py::object deactivation,
                        py::object control_mode, py::object swipe_target, py::object swipe_axis,
                        py::object zoom_sensitivity, py::object drag_sensitivity,
                        py::object scroll_sensitivity, py::object swipe_sensitivity) {
              ControllerArgs a{
                  camera_id,        detection_confidence, min_track_confidence, root,
                  preferred_hand,   flip_camera,          activation,           deactivation,
                  control_mode,     swipe_target,         swipe_axis,           zoom_sensitivity,
                  drag_sensitivity, scroll_sensitivity,   swipe_sensitivity};
              return std::make_unique<Controller>(a);
            }),
            py::arg("camera_id") = word_default("camera_id"), py::arg("detection_confidence") = 0.5,
            py::arg("min_track_confidence") = 0.7, py::arg("root") = py::none(),
            py::arg("preferred_hand") = "Right", py::arg("flip_camera") = false,
            py::arg("activation") = word_default("activation"),
            py::arg("deactivation") = word_default("deactivation"),
            py::arg("control_mode") = word_default("control_mode"),
            py::arg("swipe_target") = word_default("swipe_target"),
            py::arg("swipe_axis") = word_default("swipe_axis"),
            py::arg("zoom_sensitivity") = word_default("zoom_sensitivity"),
            py::arg("drag_sensitivity") = word_default("drag_sensitivity"),
            py::arg("scroll_sensitivity") = word_default("scroll_sensitivity"),
            py::arg("swipe_sensitivity") = word_default("swipe_sensitivity"));
        set_rail_constants(cls);
        bind_fields(cls);
        bind_methods(cls);
        actions_face::bind_gesture_actions(cls);
        bind_rail_face(cls);
      },
      py::dynamic_attr());
}

}  // namespace gestrix::python
