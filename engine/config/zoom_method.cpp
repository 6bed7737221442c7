#include "engine/config/zoom_method.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/config/override_json.hpp"

namespace gestrix {
namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string quoted(const std::filesystem::path& file) {
  std::string out(1, '\'');
  out += file.string();
  out += '\'';
  return out;
}

std::string os_failure(int err, const std::filesystem::path& file) {
  std::string out = "[Errno ";
  out += std::to_string(err);
  out += "] ";
  out += std::strerror(err);
  out += ": ";
  out += quoted(file);
  return out;
}

struct FileText {
  bool missing = false;
  std::optional<std::string> failure;
  std::string bytes;
};

FileText read_small_file(const std::filesystem::path& file) {
  FileText result;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    const int err = errno;
    // Errors that say the path names no file: a missing file, not a broken one.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EBADF) {
      result.missing = true;
    } else {
      result.failure = os_failure(err, file);
    }
    return result;
  }
  // Non-blocking, so a FIFO planted under this name cannot hang the engine.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    result.failure = os_failure(errno, file);
    return result;
  }
  if (::fstat(fd.get(), &st) != 0) {
    result.failure = os_failure(errno, file);
    return result;
  }
  if (S_ISDIR(st.st_mode)) {
    result.failure = os_failure(EISDIR, file);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.failure = quoted(file) + " is not a regular file";
    return result;
  }
  const std::string too_large =
      quoted(file) + " is larger than " + std::to_string(kMaxZoomOverridesBytes) + " bytes";
  if (static_cast<std::size_t>(st.st_size) > kMaxZoomOverridesBytes) {
    result.failure = too_large;
    return result;
  }
  // The size may change under us (or be reported as 0): read to the end, up
  // to one byte past the limit.
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.failure = os_failure(errno, file);
      return result;
    }
    if (n == 0) break;
    result.bytes.append(buffer, static_cast<std::size_t>(n));
    if (result.bytes.size() > kMaxZoomOverridesBytes) {
      result.failure = too_large;
      return result;
    }
  }
  return result;
}

std::string_view kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::kObject:
      return "an object";
    case JsonKind::kArray:
      return "an array";
    case JsonKind::kString:
      return "a text";
    case JsonKind::kInteger:
    case JsonKind::kReal:
      return "a number";
    case JsonKind::kTrue:
    case JsonKind::kFalse:
      return "true or false";
    case JsonKind::kNull:
      return "null";
  }
  return "a value";
}

}  // namespace

ZoomMethod zoom_method_in_table(std::string_view app_id) {
  for (const auto& entry : kZoomMethods) {
    if (entry.app_id == app_id) return entry.method;
  }
  return kDefaultZoomMethod;
}

ZoomOverride read_zoom_override(const std::filesystem::path& file, std::string_view app_id) {
  ZoomOverride result;
  FileText text = read_small_file(file);
  if (text.missing) return result;
  if (text.failure) {
    result.failure = std::move(text.failure);
    return result;
  }
  if (const auto bad = find_invalid_utf8(text.bytes)) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(text.bytes[*bad]));
    result.failure = std::string("'utf-8' codec can't decode byte ") + hex + " in position " +
                     std::to_string(*bad) + ": not valid UTF-8 text";
    return result;
  }
  JsonTopLevel doc;
  try {
    doc = parse_json_top_level(text.bytes);
  } catch (const JsonError& e) {
    result.failure = e.what();
    return result;
  }

  const std::string not_object = std::string("expected an object of application ids, found ") +
                                 std::string(kind_name(doc.kind));
  switch (doc.kind) {
    case JsonKind::kObject: {
      // The last member of a name counts; a value other than "scroll" or
      // "keys" is no override.
      const std::optional<std::string>* value = nullptr;
      for (const auto& [name, member_value] : doc.members) {
        if (name == app_id) value = &member_value;
      }
      if (value != nullptr && value->has_value()) result.method = from_word<ZoomMethod>(**value);
      break;
    }
    case JsonKind::kArray:
      // Naming the app in a list is a mistake worth telling; any other list
      // simply holds no override for it.
      for (const auto& element : doc.texts) {
        if (element == app_id) {
          result.failure = not_object;
          break;
        }
      }
      break;
    case JsonKind::kString:
      if (doc.text.find(app_id) != std::string::npos) result.failure = not_object;
      break;
    default:
      result.failure = not_object;
      break;
  }
  return result;
}

ZoomMethod zoom_method_for(std::string_view app_id, const std::filesystem::path& overrides_file,
                           Log& log) {
  if (app_id.empty()) return kDefaultZoomMethod;
  const ZoomOverride found = read_zoom_override(overrides_file, app_id);
  if (found.method) return *found.method;
  if (found.failure) log.warning("Ignoring .corvanti_zoom_apps.json: " + *found.failure);
  return zoom_method_in_table(app_id);
}

}  // namespace gestrix
