// The user's settings: one ordered JSON object in the home folder, read
// merged over fixed defaults and written back whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/core/json.hpp"
#include "shell/core/log.hpp"

namespace corvanti {

inline constexpr std::string_view kSettingsFileName = ".corvanti_settings.json";

// What the store reads it also writes, and no more: a settings file holds at
// most this many bytes, and its value nests arrays and objects at most this
// deep (a plain value is 0 deep, {} is 1, {"a":[]} is 2).
inline constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxSettingsDepth = 64;

// How deeply arrays and objects nest in `value`, counted without recursion;
// the count stops once it passes `limit`.
std::size_t json_nesting_depth(const Json& value, std::size_t limit = kMaxSettingsDepth);

class SettingsStore {
 public:
  SettingsStore(std::filesystem::path file, const Log& log);

  // .corvanti_settings.json in the home folder, else in the working folder.
  static std::filesystem::path default_path();
  // The defaults of the settings keys, in their order.
  static Json defaults();

  const std::filesystem::path& path() const { return file_; }

  // get_settings: never fails and never writes the file. A file that is there
  // but cannot be used gives the defaults and one log line saying why.
  Json get() const;
  // save_settings: null, or "Failed to serialize settings: ..." / "Failed to
  // write settings: ...", each also logged. The old file survives a failed
  // save, and a file that could not be used is kept aside before the first
  // save replaces it.
  Answer save(const Json& settings) const;
  // Removes the temporary files of saves whose process is gone (killed while
  // saving) from where saves write them: the settings file's folder and, for
  // a link that saves write through, its target's folder. Only regular files
  // of this user with the name a save gives them, untouched for a minute.
  // Each removal is logged.
  void remove_stale_temporaries() const;

 private:
  void remove_stale_temporaries_of(const std::filesystem::path& file) const;

  std::filesystem::path file_;
  const Log& log_;
};

}  // namespace corvanti
