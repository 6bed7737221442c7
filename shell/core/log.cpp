#include "shell/core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "shell/core/fd_io.hpp"

namespace corvanti {
namespace {

using fd_io::error_text;
using fd_io::write_all;

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

void append_hex_escape(std::string& out, char tag, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\%c{%x}", tag, value);
  out += buffer;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      // A byte that is not text: shown, not passed on, so the result stays
      // valid UTF-8 and can go into a JSON answer.
      append_hex_escape(out, 'x', byte);
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          append_hex_escape(out, 'u', byte);
        } else {
          out += c;
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string quoted_form(const std::filesystem::path& path) {
  return quoted_form(std::string_view(path.native()));
}

std::string format_log_line(std::string_view level, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));

  std::string line;
  line.reserve(length + level.size() + message.size() + 16);
  line += '[';
  line.append(stamp, length);
  line += fraction;
  line += "] [";
  line += level;
  line += "] ";
  line += message;
  return line;
}

Log::Log(std::filesystem::path file, int out_fd, int err_fd)
    : file_(std::move(file)), out_fd_(out_fd), err_fd_(err_fd) {}

std::filesystem::path Log::default_path() {
  // As the environment gives it: TMPDIR, else /tmp.
  const char* tmpdir = std::getenv("TMPDIR");
  std::filesystem::path folder = (tmpdir && *tmpdir) ? tmpdir : "/tmp";
  return folder / kLogFileName;
}

void Log::log_to_file(std::string_view level, std::string_view message) const noexcept {
  try {
    std::string line = format_log_line(level, message);
    line += '\n';
    std::lock_guard lock(mutex_);
    write_all(out_fd_, line);
    if (level == "ERROR") write_all(err_fd_, line);

    // The temporary folder is shared: never follow a link planted under our
    // name, never wait on a FIFO, and write only into a regular file.
    const UniqueFd fd(::open(
        file_.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) {
      write_all(err_fd_, "❌ Failed to open log file " + quoted_form(file_) + ": " +
                             error_text(errno) + "\n");
      return;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      write_all(err_fd_,
                "❌ Failed to open log file " + quoted_form(file_) + ": not a regular file\n");
      return;
    }
    if (!write_all(fd.get(), line)) {
      write_all(err_fd_, "❌ Failed to write to log: " + error_text(errno) + "\n");
    }
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

void Log::log_error(std::string_view context, std::string_view message) const noexcept {
  try {
    std::string text(context);
    text += ": ";
    text += message;
    log_to_file("ERROR", text);
  } catch (...) {
  }
}

std::string Log::path_text() const {
  return lossy_utf8(file_.native());
}

std::string Log::get_log_path() const {
  debug("Log path requested: " + quoted_form(file_));
  return path_text();
}

}  // namespace corvanti
