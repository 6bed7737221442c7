// The page's files compiled into the program, and the rules for which
// addresses belong to the app.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanti::webview {

struct Asset {
  std::string_view path;  // "/index.html"
  std::span<const unsigned char> data;
};

// The MIME type served for a file name, by its extension.
std::string_view mime_type(std::string_view path);

// The asset an address of the app names: "<scheme>://<host>/<path>", where
// "/" means "/index.html"; a query or fragment is ignored. Anything else
// (another scheme or host, "..", an unknown path) gives nothing.
const Asset* find_asset(std::span<const Asset> assets, std::string_view uri,
                        std::string_view scheme, std::string_view host);

// Whether `uri` lies inside the app ("<scheme>://<host>/..."): the only
// addresses the view may show and the only page whose commands are accepted.
bool is_app_uri(std::string_view uri, std::string_view scheme, std::string_view host);

// The script that hands an event to the page's listeners. Every value in it
// comes from JSON serialisation, never from pasting text.
std::string emit_script(std::string_view global, std::string_view event,
                        std::string_view payload_json);

}  // namespace corvanti::webview
