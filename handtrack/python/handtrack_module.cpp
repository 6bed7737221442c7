// handtrack: MediaPipe Hands' Python interface over our native tracker.
//   hands = handtrack.Hands(static_image_mode=False, max_num_hands=2,
//                           model_complexity=1, min_detection_confidence=0.5,
//                           min_tracking_confidence=0.5)
//   result = hands.process(rgb)   # H x W x 3 uint8, RGB
//   result.multi_hand_landmarks   # None or [hand.landmark[0..20].x/.y/.z]
//   result.multi_handedness       # None or [h.classification[0].label/.score]
//   result.multi_hand_world_landmarks  # None or [hand.landmark[..].x/.y/.z], metres
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "handmodel/joints.hpp"
#include "handtrack/model/model.hpp"
#include "handtrack/pipeline/hands.hpp"
#include "handtrack/python/numpy_image.hpp"

namespace py = pybind11;

namespace handtrack::python {
namespace {

struct NormalizedLandmark {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};

struct NormalizedLandmarkList {
  py::list landmark;
};

// A point in metres (world landmarks).
struct WorldLandmark {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};

struct LandmarkList {
  py::list landmark;
};

struct Classification {
  int index = 0;
  float score = 0.0f;
  std::string label;
};

struct ClassificationList {
  py::list classification;
};

struct HandsResult {
  py::object multi_hand_landmarks = py::none();
  py::object multi_handedness = py::none();
  py::object multi_hand_world_landmarks = py::none();
};

std::string fmt(float v) { return std::string(py::str(py::float_(v))); }

class PyHands {
 public:
  PyHands(bool static_image_mode, int max_num_hands, int model_complexity,
          float min_detection_confidence, float min_tracking_confidence) {
    Options o;
    o.static_image_mode = static_image_mode;
    o.max_num_hands = max_num_hands;
    o.model_complexity = model_complexity;
    o.min_detection_confidence = min_detection_confidence;
    o.min_tracking_confidence = min_tracking_confidence;
    hands_ = std::make_unique<Hands>(o);
  }

  HandsResult process(const py::handle& image) {
    py::array holder;
    const cv::Mat rgb = image_from_array(image, "RGB", holder);
    std::vector<Hand> found;
    {
      py::gil_scoped_release release;
      std::lock_guard lock(mutex_);
      if (!hands_) throw py::value_error("process() called on a closed Hands");
      hands_->process(rgb, found);
    }
    HandsResult result;
    if (found.empty()) return result;
    py::list landmarks, handedness, world;
    for (const Hand& hand : found) {
      NormalizedLandmarkList list;
      for (const Landmark& lm : hand.landmarks) {
        list.landmark.append(py::cast(NormalizedLandmark{lm.x, lm.y, lm.z}));
      }
      landmarks.append(py::cast(std::move(list)));
      LandmarkList metres;
      for (const Landmark& lm : hand.world_landmarks) {
        metres.landmark.append(py::cast(WorldLandmark{lm.x, lm.y, lm.z}));
      }
      world.append(py::cast(std::move(metres)));
      ClassificationList cls;
      // Index as in MediaPipe's label map: 0 "Left", 1 "Right".
      cls.classification.append(
          py::cast(Classification{hand.label == "Left" ? 0 : 1, hand.score, hand.label}));
      handedness.append(py::cast(std::move(cls)));
    }
    result.multi_hand_landmarks = std::move(landmarks);
    result.multi_handedness = std::move(handedness);
    result.multi_hand_world_landmarks = std::move(world);
    return result;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    if (hands_) hands_->reset();
  }

  void close() {
    std::unique_ptr<Hands> gone;
    {
      py::gil_scoped_release release;  // a frame may be running on another thread
      std::lock_guard lock(mutex_);
      gone = std::move(hands_);
    }
  }

  int palm_runs() {
    std::lock_guard lock(mutex_);
    return hands_ ? hands_->palm_runs() : 0;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Hands> hands_;
};

}  // namespace
}  // namespace handtrack::python

PYBIND11_MODULE(handtrack, m) {
  using namespace handtrack::python;
  m.doc() = "MediaPipe Hands on MediaPipe's own models, run natively.";

  py::register_local_exception<handtrack::ModelError>(m, "ModelError", PyExc_RuntimeError);

  py::list members;
  for (std::size_t i = 0; i < handmodel::kJointNames.size(); ++i) {
    const std::string_view name = handmodel::kJointNames[i];
    members.append(py::make_tuple(py::str(name.data(), name.size()), i));
  }
  m.attr("HandLandmark") = py::module_::import("enum").attr("IntEnum")("HandLandmark", members,
                                                                       py::arg("module") = "handtrack");

  py::class_<NormalizedLandmark>(m, "NormalizedLandmark")
      .def(py::init<>())
      .def_readwrite("x", &NormalizedLandmark::x)
      .def_readwrite("y", &NormalizedLandmark::y)
      .def_readwrite("z", &NormalizedLandmark::z)
      .def("__repr__", [](const NormalizedLandmark& p) {
        return "NormalizedLandmark(x=" + fmt(p.x) + ", y=" + fmt(p.y) + ", z=" + fmt(p.z) + ")";
      });

  py::class_<NormalizedLandmarkList>(m, "NormalizedLandmarkList")
      .def_readonly("landmark", &NormalizedLandmarkList::landmark)
      .def("__repr__", [](const NormalizedLandmarkList& l) {
        return "NormalizedLandmarkList(" + std::to_string(py::len(l.landmark)) + " landmarks)";
      });

  py::class_<WorldLandmark>(m, "Landmark")
      .def(py::init<>())
      .def_readwrite("x", &WorldLandmark::x)
      .def_readwrite("y", &WorldLandmark::y)
      .def_readwrite("z", &WorldLandmark::z)
      .def("__repr__", [](const WorldLandmark& p) {
        return "Landmark(x=" + fmt(p.x) + ", y=" + fmt(p.y) + ", z=" + fmt(p.z) + ")";
      });

  py::class_<LandmarkList>(m, "LandmarkList")
      .def_readonly("landmark", &LandmarkList::landmark)
      .def("__repr__", [](const LandmarkList& l) {
        return "LandmarkList(" + std::to_string(py::len(l.landmark)) + " landmarks)";
      });

  py::class_<Classification>(m, "Classification")
      .def_readonly("index", &Classification::index)
      .def_readonly("score", &Classification::score)
      .def_readonly("label", &Classification::label)
      .def("__repr__", [](const Classification& c) {
        return "Classification(index=" + std::to_string(c.index) + ", score=" + fmt(c.score) +
               ", label='" + c.label + "')";
      });

  py::class_<ClassificationList>(m, "ClassificationList")
      .def_readonly("classification", &ClassificationList::classification);

  py::class_<HandsResult>(m, "HandsResult")
      .def_readonly("multi_hand_landmarks", &HandsResult::multi_hand_landmarks)
      .def_readonly("multi_handedness", &HandsResult::multi_handedness)
      .def_readonly("multi_hand_world_landmarks", &HandsResult::multi_hand_world_landmarks)
      .def("__repr__", [](const HandsResult& r) {
        return "HandsResult(hands=" +
               std::to_string(r.multi_hand_landmarks.is_none() ? 0 : py::len(r.multi_hand_landmarks)) +
               ")";
      });

  py::class_<PyHands>(m, "Hands", R"(Hand landmarks and handedness on RGB images.

Handedness assumes a mirrored (selfie) image: "Right" is the person's own
right hand in a mirrored camera frame. In video mode (static_image_mode
False) consecutive process() calls are consecutive frames: a found hand is
followed from frame to frame and palms are looked for only while fewer than
max_num_hands hands are followed.)")
      .def(py::init<bool, int, int, float, float>(), py::arg("static_image_mode") = false,
           py::arg("max_num_hands") = 2, py::arg("model_complexity") = 1,
           py::arg("min_detection_confidence") = 0.5f, py::arg("min_tracking_confidence") = 0.5f)
      .def("process", &PyHands::process, py::arg("image"),
           "Hands on one H x W x 3 uint8 RGB image.")
      .def("reset", &PyHands::reset, "Forget the followed hands; the next frame searches afresh.")
      .def("close", &PyHands::close, "Free the models; process() fails afterwards.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyHands& h, const py::args&) { h.close(); })
      .def_property_readonly("palm_runs", &PyHands::palm_runs,
                             "How many frames ran the palm detector.");
}
