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

// Whether what is written to `fd` may reach somebody: not when it is closed
// or /dev/null (the engine guard's standard streams, a desktop launcher's).
bool may_reach_somebody(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  if (!S_ISCHR(info.st_mode)) return true;
  struct stat null_device {};
  return ::stat("/dev/null", &null_device) != 0 || !S_ISCHR(null_device.st_mode) ||
         info.st_rdev != null_device.st_rdev;
}

// Appends all of `text` to the file open with O_APPEND on `fd`, or nothing:
// a write cut short (a full disk, the file size limit) is cut back off, so no
// torn line is left for the next one to be glued to. Answers 0 or the error.
int append_whole(int fd, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : ENOSPC;
    if (written > 0) {
      // Appending left the offset just past the bytes written. Only a tail
      // of our own is cut: another process's line after it stays.
      const off_t end = ::lseek(fd, 0, SEEK_CUR);
      struct stat info {};
      if (end >= static_cast<off_t>(written) && ::fstat(fd, &info) == 0 && info.st_size == end) {
        (void)::ftruncate(fd, end - static_cast<off_t>(written));
      }
    }
    return error;
  }
  return 0;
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

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Never split a character: step back over its continuation bytes.
  for (int step = 0; step < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       ++step) {
    --end;
  }
  std::string out(text.substr(0, end));
  out += kCutMark;
  out += std::to_string(text.size());
  out += " bytes in all]";
  return out;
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

// One console (standard output or error): a bounded backlog written without
// blocking. Used under the log's lock.
class Log::Console {
 public:
  explicit Console(int fd) : writer_(fd), may_be_read_(may_reach_somebody(fd)) {}

  // Queues `text` (whole lines) behind what the console has not taken yet,
  // or drops it when the backlog is full; then writes what the console
  // takes now. Answers whether somebody may read it: not when the console
  // reaches nobody, refused it, or has been dropping lines (it is not read).
  bool put(std::string_view text) {
    refused_ = false;
    drain();
    std::string note;
    if (dropped_ > 0) {
      note = format_log_line("INFO", std::to_string(dropped_) +
                                         " log lines were left out here while the console was "
                                         "not reading; the log file has them all") +
             "\n";
    }
    if (!backlog_.empty() && backlog_.size() + note.size() + text.size() > kConsoleBacklog) {
      ++dropped_;
      stalled_ = true;
      return false;
    }
    backlog_ += note;
    backlog_ += text;
    dropped_ = 0;
    drain();
    return may_be_read_ && !refused_ && !stalled_;
  }

 private:
  void drain() {
    while (!backlog_.empty()) {
      const long n = writer_.write_some(backlog_);
      if (n == 0) return;
      if (n < 0) {
        // Nobody will ever read it (closed, reader gone): nothing to keep.
        backlog_.clear();
        refused_ = true;
        return;
      }
      backlog_.erase(0, static_cast<std::size_t>(n));
      stalled_ = false;
    }
  }

  NonBlockingWriter writer_;
  const bool may_be_read_;
  std::string backlog_;
  std::size_t dropped_ = 0;
  // The last put's text was refused.
  bool refused_ = false;
  // A line was dropped and nothing taken since.
  bool stalled_ = false;
};

Log::Log(std::filesystem::path file, int out_fd, int err_fd, std::uintmax_t file_limit)
    : file_(std::move(file)),
      file_limit_(file_limit),
      out_(std::make_unique<Console>(out_fd)),
      err_(std::make_unique<Console>(err_fd)) {}

Log::~Log() = default;

std::filesystem::path Log::default_path() {
  // The temporary folder as the environment gives it: TMPDIR, else /tmp.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path folder = (tmpdir && *tmpdir) ? tmpdir : "/tmp";
  // In a folder others can write (/tmp) the plain name may already be
  // another user's file: each user's log there carries the user's id.
  struct stat info {};
  const bool own_folder = ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                          info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (own_folder) return folder / kLogFileName;
  return folder / ("corvanti_debug-" + std::to_string(::geteuid()) + ".log");
}

void Log::log_to_file(std::string_view level, std::string_view message) const noexcept {
  try {
    std::string line = message.size() > kLogMessageLimit
                           ? format_log_line(level, cut_text(message, kLogMessageLimit))
                           : format_log_line(level, message);
    line += '\n';
    std::lock_guard lock(mutex_);
    bool shown = out_->put(line);
    if (level == "ERROR") shown = err_->put(line) || shown;
    append_to_file(line, shown);
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

void Log::console_note(std::string_view text, Consoles to) const noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (to == Consoles::kBoth) out_->put(text);
    err_->put(text);
  } catch (...) {
  }
}

UniqueFd Log::open_file(std::uintmax_t& size) const {
  // The temporary folder may be shared: never follow a link planted under
  // our name, never wait on a FIFO, and write only into a regular file of
  // this user's, which nobody else may read.
  UniqueFd fd(::open(file_.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                     0600));
  const std::string failed = "❌ Failed to open log file " + quoted_form(file_) + ": ";
  struct stat info {};
  if (!fd) {
    report_file_trouble(failed + error_text(errno));
    return fd;
  }
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    report_file_trouble(failed + "not a regular file");
    return {};
  }
  if (info.st_uid != ::geteuid()) {
    report_file_trouble(failed + "it belongs to another user");
    return {};
  }
  // An older version made it readable by all: the user's bits only, never
  // more than the file had.
  if ((info.st_mode & ~S_IRWXU & 07777) != 0 && ::fchmod(fd.get(), info.st_mode & S_IRWXU) != 0) {
    report_file_trouble(
        failed + "others may read it and it could not be made private: " + error_text(errno));
    return {};
  }
  size = static_cast<std::uintmax_t>(info.st_size);
  if (!older_copy_checked_) {
    older_copy_checked_ = true;
    make_older_copy_private();
  }
  return fd;
}

void Log::make_older_copy_private() const {
  // An older version rotated into a copy readable by all; it is the user's
  // history as much as the log is. Only a regular file of this user's, never
  // through a link.
  std::filesystem::path older = file_;
  older += ".1";
  const UniqueFd fd(
      ::open(older.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != ::geteuid() || (info.st_mode & ~S_IRWXU & 07777) == 0) {
    return;
  }
  (void)::fchmod(fd.get(), info.st_mode & S_IRWXU);
}

UniqueFd Log::open_for_append() const {
  std::lock_guard lock(mutex_);
  std::uintmax_t size = 0;
  return open_file(size);
}

void Log::append_to_file(const std::string& line, bool shown) const {
  std::uintmax_t size = 0;
  UniqueFd fd = open_file(size);
  if (!fd) return;
  const std::string text = missed_lines_note() + line;
  bool past_cap = false;
  if (size > 0 && size + line.size() > file_limit_) {
    // One older file is kept; the one before it goes. The renamed file was
    // made private when it was opened.
    std::filesystem::path older = file_;
    older += ".1";
    if (::rename(file_.c_str(), older.c_str()) == 0) {
      fd = open_file(size);
      if (!fd) return;
    } else {
      // The file is the user's history, and in a shared folder anyone can
      // make this rename fail: it is never emptied. The cap holds, so lines
      // reach the console only until a later line's rotation succeeds; a
      // line no console shows goes in past the cap, within a bound.
      report_file_trouble("❌ Failed to rotate log " + quoted_form(file_) + ": " +
                          error_text(errno) + " - its lines go to the console only until it can");
      past_cap = !shown && size + text.size() <= file_limit_ + kLogFileAllowance;
      if (!past_cap) {
        ++lines_not_filed_;
        not_rotated_ = true;
        return;
      }
    }
  }
  if (const int error = append_whole(fd.get(), text); error != 0) {
    report_file_trouble("❌ Failed to write to log: " + error_text(error));
    ++lines_not_filed_;
    write_error_ = error;
    return;
  }
  lines_not_filed_ = 0;
  not_rotated_ = false;
  write_error_ = 0;
  // Past the cap the rotation still fails: that stays said.
  if (!past_cap) file_trouble_.clear();
}

std::string Log::missed_lines_note() const {
  if (lines_not_filed_ == 0) return {};
  std::string why;
  if (not_rotated_) why = "the log could not rotate";
  if (write_error_ != 0) {
    if (!why.empty()) why += ", ";
    why += "writing failed (" + error_text(write_error_) + ")";
  }
  return format_log_line("WARNING", std::to_string(lines_not_filed_) +
                                        " earlier lines are missing here: " + why) +
         '\n';
}

void Log::report_file_trouble(const std::string& text) const {
  // Said once, not once per line: a file that cannot be had stays so for a
  // while, and every line would repeat it.
  if (text == file_trouble_) return;
  file_trouble_ = text;
  err_->put(text + "\n");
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
