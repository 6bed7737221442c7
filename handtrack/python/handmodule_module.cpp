// handmodule: the hand detector beside the engine.
//   detector = handmodule.HandDetector(detectionCon=0.5, minTrackCon=0.5, maxHands=1,
//                                      modelComplexity=0, staticMode=False)
//   hands, img = detector.findHands(img_bgr)
//       each hand: {"lmList": [[x, y, z] * 21], "bbox": (x, y, w, h),
//                   "center": (cx, cy), "type": "Left"/"Right", "score": s}
//       pixels of the frame; "type" assumes a mirrored frame, as handtrack does
//   count, names, hand_type, score, fingers = detector.fingersUp(hand)
//       fingers: [thumb, index, middle, ring, pinky], 1 = extended
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "handmodel/joints.hpp"
#include "handtrack/model/model.hpp"
#include "handtrack/pipeline/hand_detector.hpp"
#include "handtrack/python/numpy_image.hpp"

namespace py = pybind11;

namespace handtrack::python {
namespace {

constexpr std::array<const char*, 5> kFingerNames = {"thumb", "index", "middle", "ring", "pinky"};

// Bones drawn by findHands(draw=True).
using namespace handmodel;
constexpr std::array<std::array<Joint, 2>, 21> kBones = {{
    {kWrist, kThumbCmc},      {kThumbCmc, kThumbMcp},   {kThumbMcp, kThumbIp},
    {kThumbIp, kThumbTip},    {kWrist, kIndexMcp},      {kIndexMcp, kIndexPip},
    {kIndexPip, kIndexDip},   {kIndexDip, kIndexTip},   {kIndexMcp, kMiddleMcp},
    {kMiddleMcp, kMiddlePip}, {kMiddlePip, kMiddleDip}, {kMiddleDip, kMiddleTip},
    {kMiddleMcp, kRingMcp},   {kRingMcp, kRingPip},     {kRingPip, kRingDip},
    {kRingDip, kRingTip},     {kRingMcp, kPinkyMcp},    {kPinkyMcp, kPinkyPip},
    {kPinkyPip, kPinkyDip},   {kPinkyDip, kPinkyTip},   {kWrist, kPinkyMcp},
}};

void draw_hand(cv::Mat& img, const DetectedHand& hand) {
  for (const auto& [a, b] : kBones) {
    cv::line(img, {hand.lm_list[a][0], hand.lm_list[a][1]},
             {hand.lm_list[b][0], hand.lm_list[b][1]}, cv::Scalar(255, 255, 255), 2);
  }
  for (const auto& p : hand.lm_list) cv::circle(img, {p[0], p[1]}, 4, cv::Scalar(0, 0, 255), -1);
  cv::rectangle(img, hand.bbox, cv::Scalar(255, 0, 255), 2);
  cv::putText(img, hand.type, {hand.bbox.x, hand.bbox.y - 8}, cv::FONT_HERSHEY_PLAIN, 2,
              cv::Scalar(255, 0, 255), 2);
}

// The landmark points of a hand record in whole pixels; KeyError without
// "lmList", ValueError unless it holds 21 points of at least x and y.
std::vector<std::array<int, 3>> points_of(const py::handle& hand) {
  if (!py::isinstance<py::dict>(hand) && !py::hasattr(hand, "__getitem__")) {
    throw py::type_error("hand must be a hand record (a dict from findHands)");
  }
  const py::object lm_list = hand["lmList"];
  if (!py::isinstance<py::sequence>(lm_list) || py::len(lm_list) != kJointCount) {
    throw py::value_error("hand['lmList'] must hold 21 landmarks");
  }
  std::vector<std::array<int, 3>> points;
  points.reserve(kJointCount);
  for (const py::handle p : lm_list) {
    if (!py::isinstance<py::sequence>(p) || py::len(p) < 2) {
      throw py::value_error("each landmark of hand['lmList'] must be [x, y] or [x, y, z]");
    }
    // Whole pixels, as findHands gives them; fractions are dropped.
    try {
      points.push_back({static_cast<int>(p[py::int_(0)].cast<double>()),
                        static_cast<int>(p[py::int_(1)].cast<double>()), 0});
    } catch (const py::cast_error&) {
      throw py::value_error("landmark coordinates in hand['lmList'] must be numbers");
    }
  }
  return points;
}

class PyHandDetector {
 public:
  PyHandDetector(float detection_con, float min_track_con, int max_hands, int model_complexity,
                 bool static_mode)
      : detector_(detection_con, min_track_con, max_hands, model_complexity, {}, static_mode) {}

  py::tuple find_hands(const py::handle& image, bool draw) {
    py::array holder;
    cv::Mat bgr = image_from_array(image, "BGR", holder);
    // Drawing needs the caller's own writable memory; otherwise the hands are
    // drawn on a copy, which is what comes back.
    const bool in_place = holder.ptr() == image.ptr() && holder.writeable();
    std::vector<DetectedHand> found;
    {
      py::gil_scoped_release release;
      std::lock_guard lock(mutex_);
      found = detector_.find_hands(bgr);
      if (draw) {
        if (!in_place) bgr = bgr.clone();
        for (const DetectedHand& hand : found) draw_hand(bgr, hand);
      }
    }
    py::list hands;
    for (const DetectedHand& h : found) {
      py::dict record;
      py::list lm_list;
      for (const auto& p : h.lm_list) {
        py::list point;
        for (int v : p) point.append(v);
        lm_list.append(point);
      }
      record["lmList"] = lm_list;
      record["bbox"] = py::make_tuple(h.bbox.x, h.bbox.y, h.bbox.width, h.bbox.height);
      record["center"] = py::make_tuple(h.center.x, h.center.y);
      record["type"] = h.type;
      record["score"] = h.score;
      hands.append(record);
    }
    py::object out_image = py::reinterpret_borrow<py::object>(image);
    if (draw && !in_place) {
      out_image = py::array_t<std::uint8_t>({bgr.rows, bgr.cols, 3}, bgr.data);
    }
    return py::make_tuple(hands, out_image);
  }

  py::tuple fingers_up(const py::handle& hand) {
    const std::array<int, 5> flags = finger_flags(points_of(hand));
    int count = 0;
    py::list names, fingers;
    for (std::size_t i = 0; i < flags.size(); ++i) {
      fingers.append(flags[i]);
      if (flags[i]) {
        ++count;
        names.append(kFingerNames[i]);
      }
    }
    py::object type = py::none(), score = py::none();
    if (py::isinstance<py::dict>(hand)) {
      const auto record = py::reinterpret_borrow<py::dict>(hand);
      if (record.contains("type")) type = record["type"];
      if (record.contains("score")) score = record["score"];
    }
    return py::make_tuple(count, names, type, score, fingers);
  }

 private:
  std::mutex mutex_;
  HandDetector detector_;
};

}  // namespace
}  // namespace handtrack::python

PYBIND11_MODULE(handmodule, m) {
  using namespace handtrack::python;
  m.doc() = "Hand detector: hand records in pixels and finger flags.";
  py::register_local_exception<handtrack::ModelError>(m, "ModelError", PyExc_RuntimeError);

  py::class_<PyHandDetector>(m, "HandDetector", R"(Finds hands on BGR frames and judges their fingers.

Frames are taken as mirrored (selfie) views, as the engine gives them; a
hand's "type" is then the person's own hand. Consecutive findHands() calls
are consecutive frames of one video, unless staticMode is true: then every
frame is searched afresh (for unrelated photos).)")
      .def(py::init<float, float, int, int, bool>(), py::arg("detectionCon") = 0.5f,
           py::arg("minTrackCon") = 0.5f, py::arg("maxHands") = 1,
           py::arg("modelComplexity") = 0, py::arg("staticMode") = false)
      .def("findHands", &PyHandDetector::find_hands, py::arg("img"), py::arg("draw") = false,
           "(hands, img): hand records of an H x W x 3 uint8 BGR frame; with draw=True the "
           "hands are drawn on img (or on a copy when img cannot be written).")
      .def("fingersUp", &PyHandDetector::fingers_up, py::arg("hand"),
           R"((count, names, type, score, fingers) for a hand record.

fingers is [thumb, index, middle, ring, pinky], 1 = extended; count and names
are the extended ones; type and score are the record's own. A finger is
extended when its tip lies farther from the wrist than its middle joint; the
thumb when its tip lies farther than its last joint from both the little
finger's and the middle finger's base. The rule follows the hand's own shape,
so it holds for either side facing the camera and any turn of the hand.)");
}
