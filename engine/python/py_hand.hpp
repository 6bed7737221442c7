// Reading a hand from Python objects the way the engine's Python callers pass
// them: finger flags as any sequence, landmarks as an object whose member
// `landmark` is a list of points with `x` and `y`. Only the error kinds the
// engine tolerates are turned into "no hand"; every other error propagates.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>

#include "engine/config/gesture_sequence.hpp"
#include "engine/config/pose.hpp"
#include "engine/core/types.hpp"

namespace gestrix::python {

namespace py = pybind11;

// pose_matches with the runtime's value comparison (True == 1 == 1.0, "1" is
// not 1). A pose name that is not a text or not a known pose matches nothing.
bool py_pose_matches(py::handle fingers, py::handle pose_name);

// The wrist of `landmarks`, or nullopt for none, no point list, or an empty one.
std::optional<Point> py_wrist(py::handle landmarks);

// palm_facing of `landmarks`: nullopt for none, no point list, or fewer than
// 18 points.
std::optional<Facing> py_palm_facing(py::handle landmarks);

// A frame of Python values for a GestureSequence; both handles are borrowed
// for the duration of one update.
class PyHandFrame final : public HandFrame {
 public:
  PyHandFrame(py::handle fingers, py::handle landmarks)
      : fingers_(fingers), landmarks_(landmarks) {}
  bool shows(PoseId pose) override;
  std::optional<Point> wrist() override { return py_wrist(landmarks_); }
  std::optional<Facing> facing() override { return py_palm_facing(landmarks_); }

 private:
  py::handle fingers_;
  py::handle landmarks_;
};

}  // namespace gestrix::python
