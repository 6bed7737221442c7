// The shell's one JSON type: objects keep the order of their keys, so the
// settings file and the page's answers come out in the order they went in.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvanti {

using Json = nlohmann::ordered_json;

// What a command answers: a JSON value on success, an error text otherwise.
struct Answer {
  bool ok = true;
  Json value;  // the success value, or the error text as a JSON string

  static Answer success(Json result = nullptr) { return {true, std::move(result)}; }
  static Answer failure(std::string text) { return {false, Json(std::move(text))}; }

  // The error text; empty for a success.
  std::string error() const { return ok ? std::string() : value.get<std::string>(); }
};

// A value's kind as a message names it: "a string", "an array", "null"...
inline std::string_view json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::binary:
      return "binary data";
    case Json::value_t::discarded:
      return "nothing";
    default:
      return "a number";
  }
}

}  // namespace corvanti
