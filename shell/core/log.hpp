// The shell's debug log: one line per step to the console and to
// corvanti_debug.log in the temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/core/fd_io.hpp"

namespace corvanti {

// A path or text between double quotes, with quotes, backslashes and control
// characters escaped by a backslash (\n, \r, \t, \0 and \u{XX} for the rest).
std::string quoted_form(std::string_view text);
std::string quoted_form(const std::filesystem::path& path);
inline std::string quoted_form(const std::string& text) {
  return quoted_form(std::string_view(text));
}
inline std::string quoted_form(const char* text) {
  return quoted_form(std::string_view(text));
}

// `bytes` as valid UTF-8: every invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// `text` whole when it has at most `limit` bytes; else as many of its first
// bytes as fit in `limit`, ending on a character boundary, followed by
// kCutMark and the full size: "abc… [cut: 123456 bytes in all]".
std::string cut_text(std::string_view text, std::size_t limit);
inline constexpr std::string_view kCutMark = "… [cut: ";

// "[2026-12-14 14:15:04.123] [LEVEL] message", local time.
std::string format_log_line(std::string_view level, std::string_view message);

inline constexpr std::string_view kLogFileName = "corvanti_debug.log";
// Forty "=": the frame of the start and stop commands' lines.
inline constexpr std::string_view kLogRule = "========================================";

// A message longer than this is cut in its line (cut_text): the page and the
// engine can send any amount of text.
inline constexpr std::size_t kLogMessageLimit = 16 * 1024;
// The log file is renamed to "<name>.1" (replacing the older one) before it
// grows past this. Both are readable and writable by their user alone. A
// rename that fails never empties the file: lines then reach the console
// only, until one rotates it.
inline constexpr std::uintmax_t kLogFileLimit = 8 * 1024 * 1024;
// How far past its cap the file still takes lines that no console shows
// (closed, /dev/null, or dropping lines) while it cannot rotate: the engine
// guard's line after the shell was killed has nowhere else to go. A few
// lines, even a cut one, and never more.
inline constexpr std::uintmax_t kLogFileAllowance = 32 * 1024;
// What a console that is not read may hold back before lines are dropped
// from it (never from the file).
inline constexpr std::size_t kConsoleBacklog = 64 * 1024;

class Log {
 public:
  // Lines go to `out_fd`, errors also to `err_fd`, and every line is appended
  // to `file`, which must be a regular file of this user's (a link is never
  // followed); it is made with mode 0600, and one that others may read or
  // write (made by an older version) is narrowed to that when opened. A
  // failure of the file is said once on `err_fd`, again only after a line
  // was written. A console descriptor that is closed or /dev/null (the
  // engine guard's) shows nobody anything: that is looked at once, here.
  // Tests give their own descriptors, folder and file cap.
  explicit Log(std::filesystem::path file, int out_fd = 1, int err_fd = 2,
               std::uintmax_t file_limit = kLogFileLimit);
  ~Log();

  // The log in the temporary folder the environment names (TMPDIR, else
  // /tmp): corvanti_debug.log where that folder is the user's own (theirs
  // and writable by no one else), else corvanti_debug-<user id>.log, so
  // that users who share the folder never share a log. The shell and the
  // engine guard's release step both log here.
  static std::filesystem::path default_path();

  // Never fails towards the caller and never waits on the console; callable
  // from any thread. Lines from different threads never mix. A console that
  // does not take lines loses them (the file keeps them all); once it takes
  // lines again, a line first says how many it missed. A line reaches the
  // file whole or not at all (a full disk); lines the file missed, for that
  // or a rotation that could not be made, are counted in a warning before
  // the next line that reaches it.
  void log_to_file(std::string_view level, std::string_view message) const noexcept;
  // "ERROR" with "context: message".
  void log_error(std::string_view context, std::string_view message) const noexcept;

  // The log file opened for appending by the same rules as every line, for a
  // process that may have to write after this one has gone (the engine's
  // guard); empty when the file cannot be had (said as for a line). Lines
  // written through it skip the rotation.
  UniqueFd open_for_append() const;

  void info(std::string_view message) const noexcept { log_to_file("INFO", message); }
  void debug(std::string_view message) const noexcept { log_to_file("DEBUG", message); }
  void success(std::string_view message) const noexcept { log_to_file("SUCCESS", message); }

  const std::filesystem::path& path() const { return file_; }
  // The path as text for the page (invalid bytes replaced).
  std::string path_text() const;

  // The get_log_path command: logs the request, answers the path.
  std::string get_log_path() const;

  enum class Consoles { kBoth, kStandardError };
  // Text for the consoles (standard output, then standard error) and not for
  // the file, as non-blocking as the lines.
  void console_note(std::string_view text, Consoles to = Consoles::kBoth) const noexcept;

 private:
  class Console;
  // `shown`: the line reached a console that somebody may read.
  void append_to_file(const std::string& line, bool shown) const;
  // The warning that counts the lines the file missed; empty when none.
  std::string missed_lines_note() const;
  // Opens the file by the rules above, its size into `size`; under the lock.
  UniqueFd open_file(std::uintmax_t& size) const;
  void make_older_copy_private() const;
  void report_file_trouble(const std::string& text) const;

  std::filesystem::path file_;
  std::uintmax_t file_limit_;
  std::unique_ptr<Console> out_;
  std::unique_ptr<Console> err_;
  // The file's last failure, said once until a line is written again.
  mutable std::string file_trouble_;
  // Whether the older copy an earlier version may have left readable by all
  // was looked at (once per log).
  mutable bool older_copy_checked_ = false;
  // Lines the file missed, and why: it could not rotate, a write failed
  // (the last error). The next line that reaches it says so first.
  mutable std::size_t lines_not_filed_ = 0;
  mutable bool not_rotated_ = false;
  mutable int write_error_ = 0;
  // Guards the two consoles' backlogs and the file's append and rotation.
  // Nothing under it waits: consoles are written without blocking and the
  // file is checked to be a regular file.
  mutable std::mutex mutex_;
};

}  // namespace corvanti
