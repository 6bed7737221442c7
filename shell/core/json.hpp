// The shell's one JSON type: objects keep the order of their keys, so the
// settings file and the page's answers come out in the order they went in.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace corvanti
