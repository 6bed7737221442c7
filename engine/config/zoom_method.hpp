// Which way an application takes a zoom request: "scroll" (wheel notches with
// the zoom modifier held) or "keys" (modifier with "=" / "-"). The user's
// override file wins over the table; the file is only ever read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/tables.hpp"
#include "engine/core/ports.hpp"

namespace gestrix {

// An override file larger than this is refused unread: a map of application
// ids is a few hundred bytes.
inline constexpr std::size_t kMaxZoomOverridesBytes = std::size_t{1} << 20;

// The table's method for an application, or the default.
ZoomMethod zoom_method_in_table(std::string_view app_id);

struct ZoomOverride {
  std::optional<ZoomMethod> method;    // the file names a method for the app
  std::optional<std::string> failure;  // why the file could not be used
};

// Reads the override file once for `app_id`. A missing file gives neither a
// method nor a failure.
ZoomOverride read_zoom_override(const std::filesystem::path& file, std::string_view app_id);

// "scroll" or "keys" for this app, user overrides winning. An empty id takes
// the default without reading the file; a file that cannot be used is logged
// at WARNING as "Ignoring .corvanti_zoom_apps.json: <why>" and the table
// answers.
ZoomMethod zoom_method_for(std::string_view app_id, const std::filesystem::path& overrides_file,
                           Log& log);

}  // namespace gestrix
