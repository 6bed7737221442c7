#include "webview/assets.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace corvanti::webview {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kMimeTypes = {{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
}};

// "<scheme>://<host>" followed by "/" or the end: the rest, or nothing.
std::optional<std::string_view> app_rest(std::string_view uri, std::string_view scheme,
                                         std::string_view host) {
  if (!uri.starts_with(scheme)) return std::nullopt;
  uri.remove_prefix(scheme.size());
  if (!uri.starts_with("://")) return std::nullopt;
  uri.remove_prefix(3);
  if (!uri.starts_with(host)) return std::nullopt;
  uri.remove_prefix(host.size());
  if (!uri.empty() && uri.front() != '/' && uri.front() != '?' && uri.front() != '#') {
    return std::nullopt;  // "corvanti://application/..." is another host
  }
  return uri;
}

}  // namespace

std::string_view mime_type(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(path.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [suffix, type] : kMimeTypes) {
    if (suffix == ext) return type;
  }
  return "application/octet-stream";
}

const Asset* find_asset(std::span<const Asset> assets, std::string_view uri,
                        std::string_view scheme, std::string_view host) {
  auto rest = app_rest(uri, scheme, host);
  if (!rest) return nullptr;
  std::string_view path = *rest;
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

bool is_app_uri(std::string_view uri, std::string_view scheme, std::string_view host) {
  return app_rest(uri, scheme, host).has_value();
}

std::string emit_script(std::string_view global, std::string_view event,
                        std::string_view payload_json) {
  const nlohmann::json name = std::string(event);
  // The payload is parsed and written again, so only a JSON value gets in.
  const auto payload = nlohmann::ordered_json::parse(payload_json, nullptr, false);
  const auto payload_text = payload.is_discarded() ? std::string("null") : payload.dump();
  const nlohmann::json object = std::string(global);
  return "(function(){var g=window[" + object.dump() + "];if(g&&g.__emit){g.__emit(" + name.dump() +
         "," + payload_text + ");}})();";
}

}  // namespace corvanti::webview
