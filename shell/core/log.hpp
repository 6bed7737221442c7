// The shell's debug log: one line per step to the console and to
// corvanti_debug.log in the temporary folder.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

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

// "[2026-12-14 14:15:04.123] [LEVEL] message", local time.
std::string format_log_line(std::string_view level, std::string_view message);

inline constexpr std::string_view kLogFileName = "corvanti_debug.log";
// Forty "=": the frame of the start and stop commands' lines.
inline constexpr std::string_view kLogRule = "========================================";

class Log {
 public:
  // Lines go to `out_fd`, errors also to `err_fd`, and every line is appended
  // to `file`. Tests give their own descriptors and folder.
  explicit Log(std::filesystem::path file, int out_fd = 1, int err_fd = 2);

  // corvanti_debug.log in the temporary folder the environment names.
  static std::filesystem::path default_path();

  // Never fails towards the caller; callable from any thread. Lines from
  // different threads never mix.
  void log_to_file(std::string_view level, std::string_view message) const noexcept;
  // "ERROR" with "context: message".
  void log_error(std::string_view context, std::string_view message) const noexcept;

  void info(std::string_view message) const noexcept { log_to_file("INFO", message); }
  void debug(std::string_view message) const noexcept { log_to_file("DEBUG", message); }
  void success(std::string_view message) const noexcept { log_to_file("SUCCESS", message); }

  const std::filesystem::path& path() const { return file_; }
  // The path as text for the page (invalid bytes replaced).
  std::string path_text() const;

  // The get_log_path command: logs the request, answers the path.
  std::string get_log_path() const;

  int out_fd() const { return out_fd_; }
  int err_fd() const { return err_fd_; }

 private:
  std::filesystem::path file_;
  int out_fd_;
  int err_fd_;
  mutable std::mutex mutex_;
};

}  // namespace corvanti
