// Checked conversion of a numpy image into a cv::Mat header over its memory,
// shared by the handtrack and handmodule modules.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

namespace handtrack::python {

namespace py = pybind11;

// A height x width x 3 uint8 image. `holder` keeps the (possibly made
// contiguous) array alive for as long as the header is used. Raises TypeError
// for anything but a uint8 numpy array and ValueError for another shape or an
// empty image. `order` names the channel order in messages ("RGB", "BGR").
inline cv::Mat image_from_array(const py::handle& image, const char* order, py::array& holder) {
  if (!py::isinstance<py::array>(image)) {
    throw py::type_error(std::string("image must be a numpy array (height x width x 3, uint8 ") +
                         order + "), got " + std::string(py::str(py::type::of(image).attr("__name__"))));
  }
  auto arr = py::reinterpret_borrow<py::array>(image);
  if (!arr.dtype().is(py::dtype::of<std::uint8_t>())) {
    throw py::type_error("image must have dtype uint8, got " + std::string(py::str(arr.dtype())));
  }
  if (arr.ndim() != 3 || arr.shape(2) != 3) {
    std::string shape = "(";
    for (py::ssize_t i = 0; i < arr.ndim(); ++i) {
      if (i > 0) shape += ", ";
      shape += std::to_string(arr.shape(i));
    }
    shape += arr.ndim() == 1 ? ",)" : ")";
    throw py::value_error(std::string("image must be height x width x 3 (") + order +
                          "), got shape " + shape);
  }
  if (arr.shape(0) == 0 || arr.shape(1) == 0) throw py::value_error("image is empty");
  // Views with odd strides (a mirrored slice, say) are copied once.
  holder = py::array_t<std::uint8_t, py::array::c_style>::ensure(arr);
  if (!holder) throw py::error_already_set();
  return cv::Mat(static_cast<int>(holder.shape(0)), static_cast<int>(holder.shape(1)), CV_8UC3,
                 const_cast<void*>(holder.data()));
}

}  // namespace handtrack::python
