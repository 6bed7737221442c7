#include "shell/core/settings_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <system_error>
#include <variant>
#include <vector>

#include "shell/core/engine_args.hpp"
#include "shell/core/fd_io.hpp"
#include "vocabulary/settings.hpp"

namespace corvanti {
namespace {

using fd_io::error_text;
using fd_io::write_all;

// A settings file kept aside is never overwritten: its name takes the next
// free number after its time. Past this many in one second, the save gives up.
constexpr int kMaxKeptPerSecond = 1000;

// A temporary file this old, of a process that is gone, is a killed save's.
constexpr std::chrono::seconds kStaleAfter{60};

// What reading a settings file found.
struct Reading {
  enum class Kind { kMissing, kUsable, kRefused };
  Kind kind = Kind::kMissing;
  Json value;            // kUsable: the stored object
  std::string reason;    // kRefused: the log line's message
  bool regular = false;  // kRefused: a regular file, so it holds the user's bytes

  static Reading refused(std::string reason, bool regular = true) {
    return {Kind::kRefused, Json(), std::move(reason), regular};
  }
};

struct TooDeep {};

std::string plural_bytes(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// nlohmann's message without its "[json.exception.…] " prefix.
std::string plain_message(const std::exception& error) {
  const std::string_view text = error.what();
  const auto end = text.starts_with("[json.exception.") ? text.find("] ") : std::string_view::npos;
  return std::string(end == std::string_view::npos ? text : text.substr(end + 2));
}

// Where parsing stopped, as a person finds it in an editor. The parser's own
// message quotes the text it read, which can be anything up to the whole file.
std::string parse_failure(const std::string& text, std::size_t byte) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return "the file is empty";
  if (byte > text.size()) return "the text ends before the value does";
  // `byte` counts the characters read, the one that did not fit last.
  const std::string_view before = std::string_view(text).substr(0, byte == 0 ? 0 : byte - 1);
  const std::size_t line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t newline = before.rfind('\n');
  const std::size_t column =
      newline == std::string_view::npos ? before.size() + 1 : before.size() - newline;
  return "not valid JSON at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Reads and checks the settings file. Every refusal carries one message that
// names the reason and the file.
Reading read_settings(const std::filesystem::path& path) {
  const std::string where = quoted_form(path);
  // Non-blocking, so a FIFO planted under the name cannot stall the read.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT) return {};
    struct stat info {};
    const bool regular = ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    return Reading::refused(
        "Could not read settings file, using defaults: " + where + ": " + error_text(error),
        regular);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Reading::refused("Settings file is not a regular file, using defaults: " + where, false);
  }
  const auto too_large = [&](std::size_t size) {
    return Reading::refused("Settings file is larger than 1 MiB (" + plural_bytes(size) +
                            "), using defaults: " + where);
  };
  if (static_cast<std::size_t>(info.st_size) > kMaxSettingsBytes) return too_large(info.st_size);
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Reading::refused("Could not read settings file, using defaults: " + where + ": " +
                              error_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // It grew while being read.
    if (text.size() > kMaxSettingsBytes) return too_large(text.size());
  }
  if (!is_valid_utf8(text)) {
    return Reading::refused("Settings file is not valid UTF-8 text, using defaults: " + where);
  }
  Json stored;
  try {
    stored = Json::parse(text, [](int depth, Json::parse_event_t event, Json&) {
      // `depth` counts the arrays and objects around the one that starts.
      const bool opens =
          event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
      if (opens && static_cast<std::size_t>(depth) >= kMaxSettingsDepth) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep&) {
    return Reading::refused("Settings file nests deeper than " + std::to_string(kMaxSettingsDepth) +
                            " levels, using defaults: " + where);
  } catch (const Json::parse_error& error) {
    return Reading::refused("Could not parse settings file, using defaults: " + where + ": " +
                            parse_failure(text, error.byte));
  }
  if (!stored.is_object()) {
    return Reading::refused("Settings file holds " + std::string(json_kind(stored)) +
                            ", not an object, using defaults: " + where);
  }
  return {Reading::Kind::kUsable, std::move(stored), {}, true};
}

// The file a save replaces, or why it may not be written. A settings file
// kept as a link elsewhere (a dotfile in a repository) stays a link, and its
// target gets the new content, but only a target of this user's that holds
// settings: a link to any other file (a system file, another user's) would
// have the save overwrite it. A dangling link is itself replaced.
std::variant<std::filesystem::path, std::string> save_target(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_symlink(file, error)) return file;
  const auto resolved = std::filesystem::canonical(file, error);
  if (error) return file;
  const std::string link = "the settings file is a link to " + quoted_form(resolved);
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) return link + ": " + error_text(errno);
  if (info.st_uid != ::geteuid()) return link + ", which belongs to another user";
  if (read_settings(resolved).kind != Reading::Kind::kUsable) {
    return link + ", which does not hold usable settings";
  }
  return resolved;
}

// A killed save's temporary file: the settings file's name, ".tmp-", the
// saving process's id, "-" and a count (see replace_file). Answers the id.
std::optional<pid_t> temporary_owner(std::string_view name, std::string_view file_name) {
  const std::string prefix = std::string(file_name) + ".tmp-";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  const auto digits = [](std::string_view text) {
    return text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1))) return std::nullopt;
  const long pid = std::stol(std::string(name.substr(0, dash)));
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Copies `from` to the new file `to`; fails with EEXIST when `to` is there.
int copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (!in || ::fstat(in.get(), &info) != 0) return errno;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      info.st_mode & 0666));
  if (!out) return errno;
  int error = 0;
  char buffer[8192];
  while (error == 0) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : 0;
      break;
    }
    if (!write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) error = errno;
  }
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  if (::close(out.release()) != 0 && error == 0) error = errno;
  if (error != 0) ::unlink(to.c_str());
  return error;
}

// Gives `file` a second name beside it that says it could not be used, and
// answers that name. A hard link costs nothing and keeps the very bytes;
// where links are not possible the bytes are copied.
std::filesystem::path keep_aside(const std::filesystem::path& file) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = file.string() + ".unreadable-" + stamp;
  int error = EEXIST;
  for (int n = 1; n <= kMaxKeptPerSecond && error == EEXIST; ++n) {
    const std::filesystem::path name = n == 1 ? base : base + "-" + std::to_string(n);
    if (::link(file.c_str(), name.c_str()) == 0) return name;
    error = errno == EEXIST ? EEXIST : copy_to_new_file(file, name);
    if (error == 0) return name;
  }
  throw std::system_error(error, std::generic_category());
}

// Writes `text` to a new file beside `target` and renames it over `target`,
// so the old settings stay whole until the new ones are on disk. `before`
// runs once the new text is safely written, just before the rename; an error
// text from it stops the save. Answers the error text on failure.
std::optional<std::string> replace_file(const std::filesystem::path& target,
                                        const std::string& text,
                                        const std::function<std::optional<std::string>()>& before) {
  static std::atomic<unsigned> counter{0};
  const std::string temp = target.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  // 0666 less the creation mask, as a plain create would give; an existing
  // file keeps its own permissions. Either way its owner can read and write
  // it: a file the next start cannot read would lose every later save.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return error_text(errno);
  struct stat mode {};
  if (::stat(target.c_str(), &mode) != 0 || !S_ISREG(mode.st_mode)) {
    (void)::fstat(fd.get(), &mode);
  }
  (void)::fchmod(fd.get(), (mode.st_mode & 07777) | S_IRUSR | S_IWUSR);
  std::optional<std::string> failure;
  int error = 0;
  if (!write_all(fd.get(), text)) error = errno;
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  // close's own answer counts: a late write-back failure shows up there.
  if (::close(fd.release()) != 0 && error == 0) error = errno;
  if (error != 0) failure = error_text(error);
  if (!failure) failure = before();
  if (!failure && ::rename(temp.c_str(), target.c_str()) != 0) failure = error_text(errno);
  if (failure) {
    ::unlink(temp.c_str());
    return failure;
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

std::size_t json_nesting_depth(const Json& value, std::size_t limit) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty() && deepest <= limit) {
    const auto [node, outer] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, outer + 1);
    for (const auto& child : *node) pending.emplace_back(&child, outer + 1);
  }
  return deepest;
}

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
  // The panel starts where the engine would.
  for (const gestrix::Setting& setting : gestrix::kSettings) {
    settings[setting.key] =
        std::visit([](auto value) { return Json(value); }, gestrix::default_of(setting));
  }
  return settings;
}

Json SettingsStore::get() const {
  Json settings = defaults();
  Reading found = read_settings(file_);
  if (found.kind == Reading::Kind::kRefused) log_.log_error("Settings", found.reason);
  if (found.kind != Reading::Kind::kUsable) return settings;
  for (auto& [key, value] : found.value.items()) settings[key] = std::move(value);
  return settings;
}

Answer SettingsStore::save(const Json& settings) const {
  const auto refuse = [&](std::string text) {
    log_.log_error("Settings", "Could not save " + quoted_form(file_) + ": " + text);
    return Answer::failure(std::move(text));
  };
  // Nothing is written that the next start would refuse to read.
  if (json_nesting_depth(settings) > kMaxSettingsDepth) {
    return refuse("Failed to serialize settings: the settings nest deeper than " +
                  std::to_string(kMaxSettingsDepth) + " levels");
  }
  std::string text;
  try {
    text = settings.dump(2);
  } catch (const Json::exception& error) {
    return refuse("Failed to serialize settings: " + plain_message(error));
  }
  if (text.size() > kMaxSettingsBytes) {
    return refuse("Failed to serialize settings: the settings take " + plural_bytes(text.size()) +
                  ", more than the 1 MiB a settings file may hold");
  }
  const auto target_or_refusal = save_target(file_);
  if (const auto* refusal = std::get_if<std::string>(&target_or_refusal)) {
    return refuse("Failed to write settings: " + *refusal);
  }
  const auto& target = std::get<std::filesystem::path>(target_or_refusal);
  // A file that could not be used still holds what the user chose: it gets a
  // name of its own before the new settings take its place.
  const auto keep_unusable = [&]() -> std::optional<std::string> {
    const Reading found = read_settings(target);
    if (found.kind != Reading::Kind::kRefused || !found.regular) return std::nullopt;
    try {
      const auto kept = keep_aside(target);
      log_.info("Kept the settings file that could not be used as " + quoted_form(kept));
      return std::nullopt;
    } catch (const std::system_error& error) {
      return "the settings file that could not be used cannot be kept aside: " +
             error_text(error.code().value());
    }
  };
  if (const auto error = replace_file(target, text, keep_unusable)) {
    return refuse("Failed to write settings: " + *error);
  }
  log_.info("Settings saved: " + settings.dump());
  return Answer::success(nullptr);
}

void SettingsStore::remove_stale_temporaries() const {
  remove_stale_temporaries_of(file_);
  // A save through a link writes its temporary file beside the link's
  // target, but only beside a target it would write; beside any other file
  // (another program's) a name like ours is that program's business.
  const auto target = save_target(file_);
  if (const auto* path = std::get_if<std::filesystem::path>(&target); path && *path != file_) {
    remove_stale_temporaries_of(*path);
  }
}

void SettingsStore::remove_stale_temporaries_of(const std::filesystem::path& file) const {
  const std::string file_name = file.filename().string();
  const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const auto owner = temporary_owner(entry.path().filename().string(), file_name);
    // Only a save of a process that is gone; a live one may be writing it.
    if (!owner || *owner == ::getpid() || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    // A save takes a moment. A recent file may be a live save on another
    // machine that shares this home folder, where its process id means
    // nothing here.
    if (info.st_mtime > std::time(nullptr) - kStaleAfter.count()) continue;
    if (::unlink(entry.path().c_str()) == 0) {
      log_.info("Removed what a stopped save left behind: " + quoted_form(entry.path()));
    }
  }
}

}  // namespace corvanti
