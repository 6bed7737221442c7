#include "shell/core/settings_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "engine/config/tables.hpp"
#include "shell/core/engine_args.hpp"
#include "shell/core/fd_io.hpp"

namespace corvanti {
namespace {

using fd_io::error_text;
using fd_io::write_all;

// A settings file is a dozen short members. Anything far larger is not one,
// and reading it whole on the user-interface thread would stall the panel.
constexpr off_t kMaxSettingsBytes = 1 << 20;
// Deeper values cannot be written back or sent to the page without deep
// recursion; a settings object has one level.
constexpr std::size_t kMaxDepth = kSettingsMaxDepth;

// The whole file, or nullopt when it is missing, unreadable, not a regular
// file or too large.
std::optional<std::string> read_settings_text(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO planted under the name cannot stall the read.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > kMaxSettingsBytes) {
    return std::nullopt;
  }
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > static_cast<std::size_t>(kMaxSettingsBytes)) return std::nullopt;
  }
}

// How deep `value` nests, counted without recursion.
std::size_t depth_of(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (depth > kMaxDepth) break;
    if (node->is_structured()) {
      for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

// The file a save replaces: a settings file kept as a link elsewhere stays a
// link, and its target gets the new content.
std::filesystem::path save_target(const std::filesystem::path& file) {
  std::error_code error;
  if (std::filesystem::is_symlink(file, error)) {
    const auto resolved = std::filesystem::canonical(file, error);
    if (!error) return resolved;
  }
  return file;
}

// Writes `text` to a new file beside `target` and renames it over `target`,
// so the old settings stay whole until the new ones are on disk. Answers the
// system's error text on failure.
std::optional<std::string> replace_file(const std::filesystem::path& target,
                                        const std::string& text) {
  static std::atomic<unsigned> counter{0};
  const std::string temp = target.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  // 0666 less the creation mask, as a plain create would give; an existing
  // file keeps its own permissions.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return error_text(errno);
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    (void)::fchmod(fd.get(), old.st_mode & 07777);
  }
  int error = 0;
  if (!write_all(fd.get(), text)) error = errno;
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  // close's own answer counts: a late write-back failure shows up there.
  if (::close(fd.release()) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return error_text(error);
  }
  // Make the rename itself durable; a failure here loses nothing written.
  const auto folder =
      target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  if (const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    (void)::fsync(dir.get());
  }
  return std::nullopt;
}

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path file, const Log& log)
    : file_(std::move(file)), log_(log) {}

std::filesystem::path SettingsStore::default_path() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / kSettingsFileName;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir) / kSettingsFileName;
  }
  return std::filesystem::path(kSettingsFileName);
}

Json SettingsStore::defaults() {
  Json settings = Json::object();
  // The engine's own defaults, so the panel starts where the engine would.
  settings["camera"] = kWebcamName;
  settings["autostart"] = false;
  settings["mode"] = gestrix::kDefaultMode;
  settings["swipe_target"] = gestrix::kDefaultSwipeTarget;
  settings["swipe_axis"] = gestrix::kDefaultSwipeAxis;
  for (const char* dial :
       {"zoom_sensitivity", "drag_sensitivity", "scroll_sensitivity", "swipe_sensitivity"}) {
    settings[dial] = gestrix::kDefaultSensitivity;
  }
  settings["activation"] = gestrix::kDefaultActivation;
  settings["deactivation"] = gestrix::kDefaultDeactivation;
  return settings;
}

Json SettingsStore::get() const {
  Json settings = defaults();
  const auto text = read_settings_text(file_);
  if (!text || !is_valid_utf8(*text)) return settings;

  Json stored;
  try {
    stored = Json::parse(*text, [](int depth, Json::parse_event_t, Json&) {
      if (static_cast<std::size_t>(depth) > kMaxDepth) throw std::length_error("too deep");
      return true;
    });
  } catch (const std::exception&) {
    log_.log_error("Settings", "Could not parse settings file, using defaults");
    return settings;
  }
  if (!stored.is_object()) return settings;
  for (auto& [key, value] : stored.items()) settings[key] = std::move(value);
  return settings;
}

Answer SettingsStore::save(const Json& settings) const {
  std::string text;
  try {
    if (depth_of(settings) > kMaxDepth) throw std::length_error("nesting too deep");
    text = settings.dump(2);
  } catch (const std::exception& error) {
    return Answer::failure(std::string("Failed to serialize settings: ") + error.what());
  }
  if (const auto error = replace_file(save_target(file_), text)) {
    return Answer::failure("Failed to write settings: " + *error);
  }
  log_.info("Settings saved: " + settings.dump());
  return Answer::success(nullptr);
}

}  // namespace corvanti
