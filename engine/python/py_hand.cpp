#include "engine/python/py_hand.hpp"

#include <array>

#include "engine/config/tables.hpp"

namespace gestrix::python {

namespace {

// The host's values against a pattern, compared as the runtime compares them.
bool pose_matches_pattern(py::handle fingers, const PosePattern& wanted) {
  if (fingers.is_none()) return false;
  return satisfies(
      wanted, py::iter(fingers), py::iterator::sentinel(),  // TypeError for a non-sequence
      [](py::handle finger, int want) {
        const int differs = PyObject_RichCompareBool(finger.ptr(), py::int_(want).ptr(), Py_NE);
        if (differs < 0) throw py::error_already_set();
        return differs == 0;
      });
}

// Runs `fetch`; AttributeError and IndexError mean "no such point".
template <typename Fetch>
std::optional<py::object> tolerant(Fetch&& fetch) {
  try {
    return fetch();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_AttributeError) || e.matches(PyExc_IndexError)) return std::nullopt;
    throw;
  }
}

double coordinate(py::handle point, const char* axis) {
  py::object value = point.attr(axis);
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

Point point_of(py::handle p) {
  return Point{coordinate(p, "x"), coordinate(p, "y"), 0.0};
}

}  // namespace

bool py_pose_matches(py::handle fingers, py::handle pose_name) {
  if (!py::isinstance<py::str>(pose_name)) return false;
  const PosePattern* wanted = find_pose(pose_name.cast<std::string>());
  if (wanted == nullptr) return false;
  return pose_matches_pattern(fingers, *wanted);
}

std::optional<Point> py_wrist(py::handle landmarks) {
  if (landmarks.is_none()) return std::nullopt;
  auto wrist = tolerant(
      [&] { return py::object(landmarks.attr("landmark")[py::int_(static_cast<int>(kWrist))]); });
  if (!wrist) return std::nullopt;
  return point_of(*wrist);
}

std::optional<Facing> py_palm_facing(py::handle landmarks) {
  if (landmarks.is_none()) return std::nullopt;
  std::array<py::object, 3> points;
  const auto fetched = tolerant([&] {
    py::object list = landmarks.attr("landmark");
    points[0] = list[py::int_(static_cast<int>(kWrist))];
    points[1] = list[py::int_(static_cast<int>(kIndexMcp))];
    points[2] = list[py::int_(static_cast<int>(kPinkyMcp))];
    return list;
  });
  if (!fetched) return std::nullopt;
  return palm_facing(point_of(points[0]), point_of(points[1]), point_of(points[2]));
}

bool PyHandFrame::shows(PoseId pose) {
  return pose_matches_pattern(fingers_, pose_pattern(pose));
}

}  // namespace gestrix::python
