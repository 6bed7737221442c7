// The user's settings: one ordered JSON object in the home folder, read
// merged over fixed defaults and written back whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "shell/core/json.hpp"
#include "shell/core/log.hpp"

namespace corvanti {

inline constexpr std::string_view kSettingsFileName = ".corvanti_settings.json";
// The deepest value the store reads or writes (counting the value itself);
// the page's messages are held to it too.
inline constexpr std::size_t kSettingsMaxDepth = 64;

class SettingsStore {
 public:
  SettingsStore(std::filesystem::path file, const Log& log);

  // .corvanti_settings.json in the home folder, else in the working folder.
  static std::filesystem::path default_path();
  // The eleven defaults in their order.
  static Json defaults();

  const std::filesystem::path& path() const { return file_; }

  // get_settings: never fails and never writes the file.
  Json get() const;
  // save_settings: null, or "Failed to serialize settings: ..." / "Failed to
  // write settings: ...". The old file survives a failed save.
  Answer save(const Json& settings) const;

 private:
  std::filesystem::path file_;
  const Log& log_;
};

}  // namespace corvanti
