// The engine's enums as Python sees them: the words of the engine's tables.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "engine/config/tables.hpp"

namespace gestrix::python {

namespace py = pybind11;

template <class E>
py::str word_text(E value) {
  return py::str(std::string(to_word(value)));
}

// The word, or None.
template <class E>
py::object word_or_none(const std::optional<E>& value) {
  if (!value) return py::none();
  return word_text(*value);
}

// A host's word, or None; a word the engine does not know reads as None.
template <class E>
std::optional<E> optional_word(const std::optional<std::string>& word) {
  if (!word) return std::nullopt;
  return from_word<E>(*word);
}

}  // namespace gestrix::python
