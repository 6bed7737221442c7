#include "shell/core/log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "shell/core/fd_io.hpp"
#include "shell/core/test_support.hpp"

namespace corvanti {
namespace {

using testing::CapturedFd;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// `text` with each line's time stamp taken off, so whole lines compare
// exactly; a line cut anywhere keeps what it has.
std::string untimed(const std::string& text) {
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
  std::string out;
  for (const auto& line : lines_of(text)) {
    out += std::regex_replace(line, stamp, "", std::regex_constants::format_first_only);
    out += '\n';
  }
  if (!text.empty() && text.back() != '\n') out.pop_back();
  return out;
}

// A pipe or socket pair whose writing end is full, and blocking again, as a
// shared standard output is.
struct FullConsole {
  UniqueFd reader;
  UniqueFd writer;
};
FullConsole full_console(bool socket) {
  int fds[2];
  if ((socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
              : ::pipe2(fds, O_CLOEXEC)) != 0) {
    return {};
  }
  FullConsole console{UniqueFd(fds[0]), UniqueFd(fds[1])};
  const int flags = ::fcntl(console.writer.get(), F_GETFL);
  ::fcntl(console.writer.get(), F_SETFL, flags | O_NONBLOCK);
  const std::string filler = "filler\n";
  while (::write(console.writer.get(), filler.data(), filler.size()) > 0) {
  }
  ::fcntl(console.writer.get(), F_SETFL, flags);
  return console;
}

// A fresh folder for a log: its file and two captured consoles.
struct LogPlace {
  TempDir dir;
  CapturedFd out{dir / "o"};
  CapturedFd err{dir / "e"};
  std::filesystem::path file = dir / "corvanti_debug.log";
};

struct LogFixture : ::testing::Test {
  TempDir dir;
  CapturedFd out{dir / "stdout"};
  CapturedFd err{dir / "stderr"};
  std::filesystem::path file = dir / "corvanti_debug.log";
  Log log{file, out.fd(), err.fd()};
};

TEST(LogLine, HasTimeStampLevelAndMessage) {
  const std::string line = format_log_line("INFO", "Settings saved: {}");
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] Settings saved: \{\})")))
      << line;
}

TEST_F(LogFixture, ConsoleAndFileGetTheSameLine) {
  log.info("hello");
  const auto file_lines = lines_of(testing::read_file(file));
  ASSERT_EQ(file_lines.size(), 1u);
  EXPECT_EQ(out.text(), file_lines[0] + "\n");
  EXPECT_THAT(file_lines[0], HasSubstr("] [INFO] hello"));
  EXPECT_EQ(err.text(), "");
}

TEST_F(LogFixture, OnlyExactlyErrorReachesStandardError) {
  const struct {
    const char* level;
    bool to_stderr;
  } cases[] = {{"ERROR", true},   {"error", false},      {"Error", false}, {"ERR", false},
               {"ERRORS", false}, {"PYTHON-ERR", false}, {"INFO", false}};
  for (const auto& c : cases) {
    TempDir case_dir;
    CapturedFd case_out(case_dir / "o");
    CapturedFd case_err(case_dir / "e");
    Log case_log(case_dir / "log", case_out.fd(), case_err.fd());
    case_log.log_to_file(c.level, "message");
    EXPECT_EQ(!case_err.text().empty(), c.to_stderr) << c.level;
    EXPECT_THAT(case_out.text(), HasSubstr(std::string("[") + c.level + "] message"));
  }
}

TEST_F(LogFixture, LogErrorJoinsContextAndMessage) {
  log.log_error("Settings", "Could not parse settings file, using defaults");
  EXPECT_THAT(testing::read_file(file),
              HasSubstr("] [ERROR] Settings: Could not parse settings file, using defaults\n"));
  EXPECT_THAT(err.text(), HasSubstr("[ERROR] Settings: Could not parse"));
}

TEST_F(LogFixture, RemovedFileIsCreatedAgainWithOnlyLaterLines) {
  log.info("first");
  std::filesystem::remove(file);
  log.info("second");
  log.info("third");
  const auto lines = lines_of(testing::read_file(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("second"));
  EXPECT_THAT(lines[1], HasSubstr("third"));
}

TEST_F(LogFixture, AppendsToWhatIsThere) {
  testing::write_file(file, "older line\n");
  log.info("new");
  const auto lines = lines_of(testing::read_file(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "older line");
}

TEST(LogFile, UnwritableFolderStillReachesTheConsole) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  TempDir dir;
  CapturedFd out(dir / "o");
  CapturedFd err(dir / "e");
  std::filesystem::create_directory(dir / "locked");
  std::filesystem::permissions(
      dir / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  Log log(dir / "locked" / "corvanti_debug.log", out.fd(), err.fd());
  log.info("one");
  log.info("two");
  EXPECT_EQ(lines_of(out.text()).size(), 2u);
  // Said once, not once per line.
  const auto errors = lines_of(err.text());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("❌ Failed to open log file \"" + (dir / "locked").string()));
}

// A file that cannot be had is said once while it lasts; once lines reach it
// again, the next failure is said again.
TEST(LogFile, AFailureIsSaidOnceUntilTheFileWorksAgain) {
  TempDir dir;
  CapturedFd out(dir / "o");
  CapturedFd err(dir / "e");
  const auto file = dir / "corvanti_debug.log";
  std::filesystem::create_directory(file);
  Log log(file, out.fd(), err.fd());
  for (int i = 0; i < 10; ++i) log.info("while it is a folder");
  std::filesystem::remove(file);
  log.info("written");
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  log.info("a folder again");
  log.info("and again");
  const auto errors = lines_of(err.text());
  ASSERT_EQ(errors.size(), 2u) << err.text();
  for (const auto& error : errors) {
    EXPECT_EQ(error, "❌ Failed to open log file " + quoted_form(file) + ": Is a directory");
  }
  EXPECT_EQ(lines_of(out.text()).size(), 13u);
}

// Another user's file under the log's name, even one anybody may write, is
// never written into; a file of this user's is.
TEST(LogFile, AnotherUsersFileIsNeverWrittenInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  TempDir dir;
  CapturedFd out(dir / "o");
  CapturedFd err(dir / "e");
  const auto file = dir / "corvanti_debug.log";
  testing::write_file(file, "theirs\n");
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  Log log(file, out.fd(), err.fd());
  log.info("one");
  log.info("two");
  EXPECT_EQ(testing::read_file(file), "theirs\n");
  EXPECT_EQ(err.text(),
            "❌ Failed to open log file " + quoted_form(file) + ": it belongs to another user\n");
  EXPECT_EQ(lines_of(out.text()).size(), 2u);
}

TEST(LogFile, MissingFolderReportsOnStandardErrorOnly) {
  TempDir dir;
  CapturedFd out(dir / "o");
  CapturedFd err(dir / "e");
  Log log(dir / "absent" / "corvanti_debug.log", out.fd(), err.fd());
  log.info("one");
  EXPECT_THAT(out.text(), HasSubstr("[INFO] one"));
  EXPECT_THAT(err.text(), StartsWith("❌ Failed to open log file \""));
  EXPECT_THAT(err.text(), HasSubstr(": No such file or directory\n"));
}

// Someone else pre-creates the name in the shared temporary folder.
TEST(LogFile, HostileFilesAreNeverWrittenThroughAndNeverBlock) {
  TempDir dir;
  const auto victim = dir / "victim";
  testing::write_file(victim, "untouched");

  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const Case cases[] = {
      {"symlink to a file", [&](const auto& p) { std::filesystem::create_symlink(victim, p); }},
      {"dangling symlink",
       [&](const auto& p) { std::filesystem::create_symlink(dir / "nowhere", p); }},
      {"fifo without a reader", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"directory", [](const auto& p) { std::filesystem::create_directory(p); }},
  };
  for (const auto& c : cases) {
    TempDir case_dir;
    CapturedFd out(case_dir / "o");
    CapturedFd err(case_dir / "e");
    const auto target = case_dir / "corvanti_debug.log";
    c.plant(target);
    Log log(target, out.fd(), err.fd());
    log.info("line");
    EXPECT_THAT(out.text(), HasSubstr("[INFO] line")) << c.name;
    EXPECT_THAT(err.text(), StartsWith("❌ Failed to open log file ")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere")) << c.name;
  }
  EXPECT_EQ(testing::read_file(victim), "untouched");
}

TEST(LogFile, FifoWithAReaderIsRefusedToo) {
  TempDir dir;
  CapturedFd out(dir / "o");
  CapturedFd err(dir / "e");
  const auto target = dir / "corvanti_debug.log";
  ASSERT_EQ(::mkfifo(target.c_str(), 0666), 0);
  const int reader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Log log(target, out.fd(), err.fd());
  log.info("line");
  char buffer[64];
  EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
  ::close(reader);
  EXPECT_THAT(err.text(), HasSubstr("not a regular file"));
}

TEST_F(LogFixture, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Some lines longer than a pipe's atomic write.
        const std::size_t length = static_cast<std::size_t>((i % 7 == 0) ? 9000 : 10 + i % 50);
        std::string message = "t";
        message += std::to_string(t);
        message += ':';
        message.append(length, static_cast<char>('a' + t));
        message += ":end";
        log.info(message);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& text : {testing::read_file(file), out.text()}) {
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    const std::regex whole(R"(\[[^\]]+\] \[INFO\] t(\d):([a-h]+):end)");
    for (const auto& line : lines) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, whole)) << line.substr(0, 80);
      const char letter = static_cast<char>('a' + std::stoi(match[1]));
      EXPECT_EQ(match[2].str().find_first_not_of(letter), std::string::npos);
    }
  }
}

TEST(CutText, KeepsShortTextAndCutsLongTextOnACharacterBoundary) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd… [cut: 5 bytes in all]"},
      // "é" is two bytes, "✋" three, "👍" four: none is split.
      {"ab\xC3\xA9", 3, "ab… [cut: 4 bytes in all]"},
      {"a✋b", 3, "a… [cut: 5 bytes in all]"},
      {"a✋b", 4, "a✋… [cut: 5 bytes in all]"},
      {"\xF0\x9F\x91\x8Dx", 3, "… [cut: 5 bytes in all]"},
      // Not text: the cut still ends within three bytes of the limit.
      {std::string(10, '\x80'), 6, std::string(3, '\x80') + "… [cut: 10 bytes in all]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_text(c.text, c.limit), c.expected) << quoted_form(c.text) << " at " << c.limit;
  }
}

TEST_F(LogFixture, HugeMessagesAreCutInTheirLine) {
  const std::string huge = "Opening URL: " + std::string(3 * kLogMessageLimit, 'u');
  log.info(huge);
  const auto lines = lines_of(testing::read_file(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), kLogMessageLimit + 100);
  EXPECT_THAT(lines[0], HasSubstr("] [INFO] Opening URL: uuu"));
  EXPECT_THAT(lines[0],
              ::testing::EndsWith("… [cut: " + std::to_string(huge.size()) + " bytes in all]"));
  EXPECT_EQ(out.text(), lines[0] + "\n");
}

TEST(LogFile, RotatesAtItsCapKeepingOneOlderFile) {
  TempDir dir;
  CapturedFd out(dir / "o");
  CapturedFd err(dir / "e");
  const auto file = dir / "corvanti_debug.log";
  const auto older = dir / "corvanti_debug.log.1";
  testing::write_file(older, "from an earlier run\n");
  constexpr std::uintmax_t kCap = 2000;
  Log log(file, out.fd(), err.fd(), kCap);
  for (int i = 0; i < 100; ++i) log.info("line " + std::to_string(i) + std::string(40, '.'));

  EXPECT_LE(std::filesystem::file_size(file), kCap);
  EXPECT_LE(std::filesystem::file_size(older), kCap);
  // The newest lines, in order and whole, across the older file and the file.
  const auto kept = lines_of(testing::read_file(older) + testing::read_file(file));
  ASSERT_GT(kept.size(), 20u);
  const std::regex numbered(R"(\[[^\]]+\] \[INFO\] line (\d+)\.{40})");
  int expected = 100 - static_cast<int>(kept.size());
  for (const auto& line : kept) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, numbered)) << line;
    EXPECT_EQ(std::stoi(match[1]), expected++);
  }
  EXPECT_EQ(err.text(), "");
}

// Sets the process's umask for the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

// The log is its user's alone: made 0600 whatever the umask, and a log that
// an older version left readable by others is narrowed at its next line,
// never widened.
TEST(LogFile, IsReadableAndWritableByItsUserAlone) {
  const struct {
    const char* name;
    mode_t umask;
    std::optional<mode_t> existing;  // nullopt: no file yet
    mode_t expected;
  } cases[] = {
      {"new, umask 022", 022, std::nullopt, 0600},
      {"new, umask 0", 0, std::nullopt, 0600},
      {"new, umask 077", 077, std::nullopt, 0600},
      {"an older version's, readable by all", 022, 0644, 0600},
      {"writable by all", 0, 0666, 0600},
      {"readable by its group", 022, 0640, 0600},
      {"readable by others only", 022, 0604, 0600},
      {"already private", 022, 0600, 0600},
      {"write-only: not widened", 022, 0200, 0200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogPlace place;
    const auto& [dir, out, err, file] = place;
    if (c.existing) {
      testing::write_file(file, "older line\n");
      ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
    }
    const ScopedUmask mask(c.umask);
    Log log(file, out.fd(), err.fd());
    log.info("line");
    EXPECT_EQ(mode_of(file), c.expected) << std::oct << mode_of(file);
    EXPECT_EQ(lines_of(testing::read_file(file)).size(), c.existing ? 2u : 1u);
    EXPECT_EQ(err.text(), "");
  }
}

// The older copy the rotation leaves is as private as the log, also when
// the log it came from was an older version's, readable by all.
TEST(LogFile, RotatedCopyIsReadableByItsUserAlone) {
  for (const bool older_version : {false, true}) {
    SCOPED_TRACE(older_version ? "from an older version's log" : "from a new log");
    TempDir dir;
    CapturedFd out(dir / "o");
    CapturedFd err(dir / "e");
    const auto file = dir / "corvanti_debug.log";
    const auto older = dir / "corvanti_debug.log.1";
    const ScopedUmask mask(022);
    constexpr std::uintmax_t kCap = 600;
    if (older_version) {
      testing::write_file(file, std::string(kCap - 10, '.') + "\n");
      ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    }
    Log log(file, out.fd(), err.fd(), kCap);
    for (int i = 0; i < 30; ++i) log.info("line " + std::to_string(i) + std::string(40, '.'));
    ASSERT_TRUE(std::filesystem::exists(older));
    EXPECT_EQ(mode_of(older), 0600u) << std::oct << mode_of(older);
    EXPECT_EQ(mode_of(file), 0600u) << std::oct << mode_of(file);
    EXPECT_EQ(err.text(), "");
  }
}

// A rotation that cannot be made never costs the user the log: the file
// keeps its bytes and the cap, the console says why once and keeps every
// line, and once the cause is gone the next line rotates and says how many
// lines the file missed. In a shared sticky folder another user can make the
// rename fail at will.
TEST(LogFile, ARotationThatFailsKeepsTheLog) {
  struct Case {
    const char* name;
    // Root runs the log as a user whom the folder's rules stop.
    bool as_normal_user;
    bool needs_root;
    // Lays out the folder for the log `file`.
    std::function<void(const std::filesystem::path& file)> prepare;
  };
  const auto give_to_normal_user = [](const std::filesystem::path& path) {
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(path.c_str(), testing::kNobody, testing::kNobody), 0);
    }
  };
  const std::vector<Case> cases = {
      {"a folder at the older copy's name", false, false,
       [](const std::filesystem::path& file) {
         std::filesystem::create_directory(file.string() + ".1");
       }},
      {"another user's older copy in a shared sticky folder", true, true,
       [&](const std::filesystem::path& file) {
         ASSERT_EQ(::chmod(file.parent_path().c_str(), 01777), 0);
         testing::write_file(file.string() + ".1", "theirs\n");
         give_to_normal_user(file);
       }},
      {"a read-only folder", true, false,
       [&](const std::filesystem::path& file) {
         give_to_normal_user(file);
         give_to_normal_user(file.parent_path());
         ASSERT_EQ(::chmod(file.parent_path().c_str(), 0555), 0);
       }},
  };
  constexpr std::uintmax_t kCap = 600;
  const std::string history = "[earlier] [INFO] the user's history" + std::string(540, '.') + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "skipped without root: " << c.name << "\n";
      continue;
    }
    TempDir dir;
    // The normal user must reach the folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    CapturedFd out(dir / "o");
    CapturedFd err(dir / "e");
    std::filesystem::create_directory(dir / "logs");
    const auto file = dir / "logs" / "corvanti_debug.log";
    const auto older = dir / "logs" / "corvanti_debug.log.1";
    testing::write_file(file, history);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    c.prepare(file);
    if (HasFatalFailure()) return;
    const bool older_is_file = std::filesystem::is_regular_file(older);
    const std::string older_before = older_is_file ? testing::read_file(older) : "";

    const std::string said = testing::in_child([&]() -> std::string {
      if (c.as_normal_user) {
        if (auto skip = testing::become_normal_user()) return *skip;
      }
      Log log(file, out.fd(), err.fd(), kCap);
      for (int i = 0; i < 20; ++i) log.info("line " + std::to_string(i));
      return "";
    });
    if (said.starts_with("skip: ")) {
      std::cout << said << "\n";
      continue;
    }
    EXPECT_EQ(said, "");
    EXPECT_EQ(testing::read_file(file), history);
    if (older_is_file) {
      EXPECT_EQ(testing::read_file(older), older_before);
    }
    EXPECT_EQ(lines_of(out.text()).size(), 20u);
    const auto errors = lines_of(err.text());
    EXPECT_EQ(errors.size(), 1u) << err.text();
    if (errors.empty()) continue;
    EXPECT_THAT(errors[0], StartsWith("❌ Failed to rotate log " + quoted_form(file) + ": "));
    EXPECT_THAT(errors[0], EndsWith(" - its lines go to the console only until it can"));

    if (std::string(c.name) == "a folder at the older copy's name") {
      // The cause goes; the next line rotates.
      Log log(file, out.fd(), err.fd(), kCap);
      for (int i = 0; i < 20; ++i) log.info("line " + std::to_string(i));
      std::filesystem::remove(older);
      log.info("after");
      EXPECT_EQ(testing::read_file(older), history);
      const auto now = lines_of(testing::read_file(file));
      EXPECT_EQ(now.size(), 2u);
      if (now.size() != 2) continue;
      EXPECT_THAT(
          now[0],
          EndsWith("[WARNING] 20 earlier lines are missing here: the log could not rotate"));
      EXPECT_THAT(now[1], EndsWith("[INFO] after"));
    }
  }
}

// With the log at its cap and its rotation blocked, a line that no console
// shows (the engine guard's, whose standard streams are /dev/null) still
// reaches the file, past the cap; one that a console shows keeps to it. Once
// the rotation can be made, the older copy keeps what went in.
TEST(LogFile, ALineNoConsoleShowsReachesTheFileWhileItCannotRotate) {
  enum class Console { kNull, kClosed, kFile, kDropping };
  const struct {
    const char* name;
    Console out;
    Console err;
    const char* level;
    bool filed;
  } cases[] = {
      {"both /dev/null, as the guard's", Console::kNull, Console::kNull, "INFO", true},
      {"both /dev/null, an error", Console::kNull, Console::kNull, "ERROR", true},
      {"both closed", Console::kClosed, Console::kClosed, "INFO", true},
      {"output dropping lines", Console::kDropping, Console::kFile, "INFO", true},
      {"output /dev/null, errors shown: an info line", Console::kNull, Console::kFile, "INFO",
       true},
      {"output /dev/null, errors shown: an error", Console::kNull, Console::kFile, "ERROR", false},
      {"output shown", Console::kFile, Console::kNull, "INFO", false},
  };
  constexpr std::uintmax_t kCap = 600;
  const std::string message =
      "Engine guard: the shell had ended and its engine had to be killed; released the modifier "
      "keys it left held: Control_L";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "corvanti_debug.log";
    const auto older = dir / "corvanti_debug.log.1";
    std::vector<FullConsole> dropping;
    std::vector<std::unique_ptr<CapturedFd>> captured;
    const UniqueFd null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    const auto console_fd = [&](Console kind) {
      switch (kind) {
        case Console::kNull:
          return null_device.get();
        case Console::kClosed:
          return -1;
        case Console::kFile:
          captured.push_back(std::make_unique<CapturedFd>(dir / std::to_string(captured.size())));
          return captured.back()->fd();
        case Console::kDropping:
          dropping.push_back(full_console(false));
          return dropping.back().writer.get();
      }
      return -1;
    };
    const int out_fd = console_fd(c.out);
    const int err_fd = console_fd(c.err);
    Log log(file, out_fd, err_fd, kCap);
    if (c.out == Console::kDropping) {
      // The console's backlog fills while the file cannot be had.
      std::filesystem::create_directory(file);
      for (int i = 0; i < 100; ++i) log.info(std::string(kConsoleBacklog / 50, 'f'));
      std::filesystem::remove(file);
    }
    const std::string history =
        "[earlier] [INFO] the user's history" + std::string(550, '.') + "\n";
    testing::write_file(file, history);
    std::filesystem::create_directory(older);

    log.log_to_file(c.level, message);
    const std::string line = std::string("[") + c.level + "] " + message + "\n";
    EXPECT_EQ(untimed(testing::read_file(file)), history + (c.filed ? line : ""));

    std::filesystem::remove(older);
    log.info("after");
    EXPECT_EQ(untimed(testing::read_file(older)), history + (c.filed ? line : ""));
    EXPECT_EQ(untimed(testing::read_file(file)),
              std::string(c.filed ? ""
                                  : "[WARNING] 1 earlier lines are missing here: the log "
                                    "could not rotate\n") +
                  "[INFO] after\n");
  }
}

// The guard itself: a program whose standard streams are /dev/null, logging
// through the log's defaults.
TEST(LogFile, TheGuardsLineReachesAFullLogThatCannotRotate) {
  TempDir dir;
  const auto file = dir / "corvanti_debug.log";
  constexpr std::uintmax_t kCap = 600;
  const std::string history = std::string(kCap - 10, '.') + "\n";
  testing::write_file(file, history);
  std::filesystem::create_directory(dir / "corvanti_debug.log.1");
  const std::string said = testing::in_child([&]() -> std::string {
    const int null_device = ::open("/dev/null", O_WRONLY);
    if (null_device < 0 || ::dup2(null_device, 1) < 0 || ::dup2(null_device, 2) < 0) {
      return "skip: no /dev/null";
    }
    Log(file, 1, 2, kCap).info("Engine guard: released the modifier keys it left held: Control_L");
    return "";
  });
  ASSERT_EQ(said, "");
  EXPECT_EQ(untimed(testing::read_file(file)),
            history + "[INFO] Engine guard: released the modifier keys it left held: Control_L\n");
}

// Past the cap the file takes no more than its small allowance; the lines
// that did not fit are counted once it can rotate, and every line is whole.
TEST(LogFile, LinesNoConsoleShowsGoPastTheCapOnlyWithinItsAllowance) {
  TempDir dir;
  const auto file = dir / "corvanti_debug.log";
  const auto older = dir / "corvanti_debug.log.1";
  constexpr std::uintmax_t kCap = 600;
  constexpr int kLines = 1000;
  testing::write_file(file, std::string(kCap - 10, '.') + "\n");
  std::filesystem::create_directory(older);
  const UniqueFd null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Log log(file, null_device.get(), null_device.get(), kCap);
  for (int i = 0; i < kLines; ++i) log.info("line " + std::to_string(i) + std::string(80, '.'));
  const auto size = std::filesystem::file_size(file);
  EXPECT_GT(size, kCap + kLogFileAllowance - 200);
  EXPECT_LE(size, kCap + kLogFileAllowance);

  std::filesystem::remove(older);
  log.info("after");
  const auto filed = lines_of(untimed(testing::read_file(older)));
  ASSERT_GT(filed.size(), 1u);
  for (std::size_t i = 1; i < filed.size(); ++i) {
    EXPECT_EQ(filed[i], "[INFO] line " + std::to_string(i - 1) + std::string(80, '.'));
  }
  const std::size_t missed = kLines - (filed.size() - 1);
  EXPECT_EQ(untimed(testing::read_file(file)),
            "[WARNING] " + std::to_string(missed) +
                " earlier lines are missing here: the log could not rotate\n[INFO] after\n");
}

// On a full disk a line goes in whole or not at all: one cut short is cut
// back off, one not written is counted before the next line the file takes,
// and the console says why once. The file size limit makes writes stop as a
// full disk does, at a chosen byte.
TEST(LogFile, OnAFullDiskALineGoesInWholeOrNotAtAll) {
  const std::string history = std::string(1999, '.') + "\n";
  const std::size_t first_size = format_log_line("INFO", "first").size() + 1;
  const struct {
    const char* name;
    // Where writes stop, past the first line's end.
    std::size_t room;
  } cases[] = {{"the next line torn", 20}, {"no byte more", 0}, {"one byte more", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogPlace place;
    const auto& [dir, out, err, file] = place;
    testing::write_file(file, history);
    const std::string said = testing::in_child([&]() -> std::string {
      ::signal(SIGXFSZ, SIG_IGN);
      Log log(file, out.fd(), err.fd());
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      const rlimit full{history.size() + first_size + c.room, limit.rlim_max};
      if (::setrlimit(RLIMIT_FSIZE, &full) != 0) return "skip: no file size limit";
      log.info("first");
      log.info("second, on a full disk");
      log.log_error("Engine", "third, on a full disk");
      ::setrlimit(RLIMIT_FSIZE, &limit);
      log.info("fourth");
      log.info("fifth");
      return "";
    });
    ASSERT_EQ(said, "");
    EXPECT_EQ(untimed(testing::read_file(file)),
              history +
                  "[INFO] first\n"
                  "[WARNING] 2 earlier lines are missing here: writing failed (File too large)\n"
                  "[INFO] fourth\n"
                  "[INFO] fifth\n");
    EXPECT_EQ(untimed(err.text()),
              "❌ Failed to write to log: File too large\n"
              "[ERROR] Engine: third, on a full disk\n");
    EXPECT_EQ(lines_of(out.text()).size(), 5u);
  }
}

// A copy an older version rotated stays the user's alone from the next line
// on, not only after the next rotation; another user's file or a link at its
// name is left as it is.
TEST(LogFile, AnOlderVersionsRotatedCopyIsMadePrivate) {
  TempDir dir;
  CapturedFd out(dir / "o");
  CapturedFd err(dir / "e");
  const auto file = dir / "corvanti_debug.log";
  const auto older = dir / "corvanti_debug.log.1";
  const auto victim = dir / "victim";
  testing::write_file(older, "older lines\n");
  ASSERT_EQ(::chmod(older.c_str(), 0644), 0);
  Log log(file, out.fd(), err.fd());
  log.info("a line");
  EXPECT_EQ(mode_of(older), 0600u) << std::oct << mode_of(older);
  EXPECT_EQ(testing::read_file(older), "older lines\n");

  std::filesystem::remove(older);
  testing::write_file(victim, "someone's");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  std::filesystem::create_symlink(victim, older);
  Log linked(file, out.fd(), err.fd());
  linked.info("a line");
  EXPECT_EQ(mode_of(victim), 0644u) << std::oct << mode_of(victim);
}

// The descriptor for a writer that outlives the shell (the engine's guard)
// follows the rules of every line: this user's regular file, private, never
// through a link.
TEST(LogFile, OpenForAppendFollowsTheRulesOfEveryLine) {
  TempDir dir;
  const auto victim = dir / "victim";
  testing::write_file(victim, "untouched");
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    bool needs_root;
    bool opens;
  };
  const Case cases[] = {
      {"no file yet", [](const auto&) {}, false, true},
      {"an older version's log, readable by all",
       [](const auto& p) {
         testing::write_file(p, "older line\n");
         ::chmod(p.c_str(), 0644);
       },
       false, true},
      {"symlink to a file", [&](const auto& p) { std::filesystem::create_symlink(victim, p); },
       false, false},
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, false, false},
      {"directory", [](const auto& p) { std::filesystem::create_directory(p); }, false, false},
      {"another user's file",
       [](const auto& p) {
         testing::write_file(p, "theirs\n");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    TempDir case_dir;
    CapturedFd out(case_dir / "o");
    CapturedFd err(case_dir / "e");
    const auto target = case_dir / "corvanti_debug.log";
    c.plant(target);
    const ScopedUmask mask(022);
    const Log log(target, out.fd(), err.fd());
    const UniqueFd fd = log.open_for_append();
    EXPECT_EQ(static_cast<bool>(fd), c.opens);
    if (c.opens) {
      EXPECT_TRUE(fd_io::write_all(fd.get(), "appended\n"));
      EXPECT_THAT(testing::read_file(target), ::testing::EndsWith("appended\n"));
      EXPECT_EQ(mode_of(target), 0600u) << std::oct << mode_of(target);
      EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      EXPECT_EQ(err.text(), "");
    } else {
      EXPECT_THAT(err.text(), StartsWith("❌ Failed to open log file "));
    }
  }
  EXPECT_EQ(testing::read_file(victim), "untouched");
}

// A console nobody reads (a pipe into a paused pager, a full socket) never
// stalls logging: what it cannot take is dropped and counted there, and the
// file keeps every line.
TEST(LogConsole, FullConsoleNeverBlocksAndSaysWhatItMissed) {
  const struct {
    const char* name;
    bool socket;
  } cases[] = {{"pipe", false}, {"socket", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reader, writer] = full_console(c.socket);
    ASSERT_TRUE(reader && writer);

    TempDir dir;
    CapturedFd err(dir / "e");
    const auto file = dir / "corvanti_debug.log";
    Log log(file, writer.get(), err.fd());
    constexpr int kLines = 3000;
    auto logging = std::async(std::launch::async, [&] {
      for (int i = 0; i < kLines; ++i) log.info("line " + std::to_string(i));
    });
    const bool finished = logging.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    std::string console;
    const auto read_console = [&] {
      ::fcntl(reader.get(), F_SETFL, ::fcntl(reader.get(), F_GETFL) | O_NONBLOCK);
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(reader.get(), buffer, sizeof buffer)) > 0) {
        console.append(buffer, static_cast<std::size_t>(n));
      }
    };
    if (!finished) {
      read_console();  // lets a blocked writer go, so the test can end
      logging.wait();
      FAIL() << "logging waited on a full console";
    }
    EXPECT_EQ(lines_of(testing::read_file(file)).size(), static_cast<std::size_t>(kLines));

    // The console is read again: the next lines bring the held-back ones,
    // then a count of the missed ones.
    for (int i = 0; i < 100 && console.find("] [INFO] after") == std::string::npos; ++i) {
      read_console();
      log.info("after");
    }
    read_console();
    std::vector<int> shown;
    int missed = -1;
    const std::regex numbered(R"(\[[^\]]+\] \[INFO\] line (\d+))");
    const std::regex note(
        R"(\[[^\]]+\] \[INFO\] (\d+) log lines were left out here while the console was not )"
        R"(reading; the log file has them all)");
    for (const auto& line : lines_of(console)) {
      std::smatch match;
      if (line == "filler" || std::regex_match(line, std::regex(R"(\[[^\]]+\] \[INFO\] after)"))) {
        continue;
      }
      if (std::regex_match(line, match, numbered)) {
        EXPECT_EQ(missed, -1) << "a shown line after the note";
        shown.push_back(std::stoi(match[1]));
      } else if (std::regex_match(line, match, note)) {
        EXPECT_EQ(missed, -1) << "a second note";
        missed = std::stoi(match[1]);
      } else {
        ADD_FAILURE() << "not a whole line: " << line.substr(0, 80);
      }
    }
    ASSERT_FALSE(shown.empty());
    for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], static_cast<int>(i));
    EXPECT_EQ(static_cast<int>(shown.size()) + missed, kLines);
  }
}

TEST_F(LogFixture, LogPathIsAnsweredAndLoggedQuoted) {
  EXPECT_EQ(log.get_log_path(), file.string());
  EXPECT_EQ(log.get_log_path(), file.string());
  EXPECT_THAT(testing::read_file(file),
              HasSubstr("[DEBUG] Log path requested: \"" + file.string() + "\"\n"));
}

// The temporary folder of the environment; where others can write in it,
// a name of this user's own.
TEST(LogPath, DefaultIsInTheTemporaryFolderAndTheUsersOwnWhereItIsShared) {
  TempDir dir;
  const std::string uid = std::to_string(::geteuid());
  const std::string own_name = "corvanti_debug-" + uid + ".log";
  const auto folder = [&](const char* name, mode_t mode, bool another_user = false) {
    const auto path = dir / name;
    std::filesystem::create_directory(path);
    ::chmod(path.c_str(), mode);
    if (another_user) ::chown(path.c_str(), 65534, 65534);
    return path;
  };
  const struct Case {
    const char* name;
    std::filesystem::path tmpdir;
    std::string file_name;
  } cases[] = {
      {"private folder", folder("private", 0700), "corvanti_debug.log"},
      {"readable by all, written by its owner", folder("readable", 0755), "corvanti_debug.log"},
      {"shared like /tmp", folder("shared", 01777), own_name},
      {"written by its group", folder("group", 0770), own_name},
      {"missing", dir / "missing", own_name},
  };
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_value = saved ? saved : "";
  for (const auto& c : cases) {
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    EXPECT_EQ(Log::default_path(), c.tmpdir / c.file_name) << c.name;
  }
  if (::geteuid() == 0) {
    const auto theirs = folder("theirs", 0755, true);
    ::setenv("TMPDIR", theirs.c_str(), 1);
    EXPECT_EQ(Log::default_path(), theirs / own_name);
  }
  ::unsetenv("TMPDIR");
  struct stat tmp {};
  ASSERT_EQ(::stat("/tmp", &tmp), 0);
  const bool shared = tmp.st_uid != ::geteuid() || (tmp.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  EXPECT_EQ(Log::default_path(),
            std::filesystem::path("/tmp") / (shared ? own_name : "corvanti_debug.log"));
  if (saved) ::setenv("TMPDIR", saved_value.c_str(), 1);
}

// Another user's corvanti_debug.log in a shared temporary folder keeps
// nobody from a log: this user's lines go to a file of their own, and the
// other file stays as it was.
TEST(LogPath, AnotherUsersLogInASharedFolderLeavesThisUserTheirOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  TempDir dir;
  CapturedFd out(dir / "o");
  CapturedFd err(dir / "e");
  const auto shared = dir / "tmp";
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const auto theirs = shared / "corvanti_debug.log";
  testing::write_file(theirs, "theirs\n");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", shared.c_str(), 1);
  const auto path = Log::default_path();
  saved ? ::setenv("TMPDIR", saved_value.c_str(), 1) : ::unsetenv("TMPDIR");
  Log log(path, out.fd(), err.fd());
  for (int i = 0; i < 10; ++i) log.info("line " + std::to_string(i));
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(lines_of(testing::read_file(path)).size(), 10u);
  EXPECT_EQ(testing::read_file(theirs), "theirs\n");
  EXPECT_EQ(log.get_log_path(), path.string());
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"/tmp/a b", R"("/tmp/a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\ttab\rcr", R"("line\nfeed\ttab\rcr")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"bell\x01\x7f", R"("bell\u{1}\u{7f}")"},
      {"caf\xC3\xA9 ✋", "\"caf\xC3\xA9 ✋\""},
      {"bad\xFF\xC3", R"("bad\x{ff}\x{c3}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.in), c.out);
}

TEST(Utf8, InvalidSequencesAreReplaced) {
  EXPECT_TRUE(is_valid_utf8("plain ✋ \xF0\x9F\x91\x8D"));
  for (const std::string bad :
       {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << quoted_form(bad);
  }
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace corvanti
