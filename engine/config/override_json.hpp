// Just enough of a JSON reader for the zoom-method override file: it checks
// the whole text (NaN and Infinity are accepted, as are duplicate names: a
// file the host's own JSON reader takes is taken here too) and keeps only the
// top level.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gestrix {

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class JsonKind { kObject, kArray, kString, kInteger, kReal, kTrue, kFalse, kNull };

struct JsonTopLevel {
  JsonKind kind = JsonKind::kNull;
  // kObject: every member in order (names may repeat), with its value when
  // that value is a text.
  std::vector<std::pair<std::string, std::optional<std::string>>> members;
  // kArray: the elements that are texts.
  std::vector<std::string> texts;
  // kString: the text itself.
  std::string text;
};

// Throws JsonError (with line and column) on text that is not one JSON value.
// The text must already be valid UTF-8.
JsonTopLevel parse_json_top_level(std::string_view text);

// The byte offset of the first invalid UTF-8 sequence, or nullopt.
std::optional<std::size_t> find_invalid_utf8(std::string_view bytes);

}  // namespace gestrix
