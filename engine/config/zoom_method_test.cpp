#include "engine/config/zoom_method.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/testing/fakes.hpp"

namespace gestrix {
namespace {

namespace fs = std::filesystem;
using testing::RecordingLog;

constexpr std::string_view kWarning = "Ignoring .corvanti_zoom_apps.json: ";

class ZoomMethodFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zoom-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    file_ = home_ / std::string(kZoomOverridesFileName);
  }
  void TearDown() override {
    ::chmod(file_.c_str(), 0644);
    fs::remove_all(home_);
  }

  void write(const std::string& bytes) {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string method_for(std::string_view app) {
    return std::string(to_word(zoom_method_for(app, file_, log_)));
  }

  int warnings() const {
    int n = 0;
    for (const auto& [level, message] : log_.lines) {
      EXPECT_EQ(level, LogLevel::kWarning);
      EXPECT_EQ(message.rfind(kWarning, 0), 0u) << message;
      ++n;
    }
    return n;
  }

  fs::path home_;
  fs::path file_;
  RecordingLog log_;
};

TEST_F(ZoomMethodFile, TableWithoutAFile) {
  const struct {
    const char* app;
    const char* method;
  } cases[] = {
      {"com.google.Chrome", "keys"},
      {"chrome.exe", "scroll"},
      {"com.figma.Desktop", "scroll"},
      {"com.figma.desktop", "scroll"},
      {"com.microsoft.VSCode", "keys"},
      {"com.microsoft.vscode", "scroll"},
      {"md.obsidian", "keys"},
      {"firefox", "scroll"},
      // Linux window classes, matched as exactly as the others.
      {"Code", "keys"},
      {"CODE", "scroll"},
      {"Slack", "keys"},
      {"obsidian", "keys"},
      {"Google-chrome", "scroll"},
      {"Gimp", "scroll"},
      {"", "scroll"},
  };
  for (const auto& c : cases) EXPECT_EQ(method_for(c.app), c.method) << c.app;
  EXPECT_EQ(warnings(), 0);
}

// What a file says, and whether a warning is logged, for an app the table maps
// to "keys" (com.google.Chrome) and one it lacks (org.example.app).
TEST_F(ZoomMethodFile, FileContents) {
  const struct {
    const char* what;
    std::string content;
    const char* chrome;
    const char* example;
    int warnings;  // per two calls
  } cases[] = {
      {"override both ways", R"({"com.google.Chrome": "scroll", "org.example.app": "keys"})",
       "scroll", "keys", 0},
      {"other letter case is no override", R"({"com.google.Chrome": "Scroll"})", "keys", "scroll",
       0},
      {"a number is no override", R"({"org.example.app": 1, "com.google.Chrome": true})", "keys",
       "scroll", 0},
      {"null, list and object values",
       R"({"org.example.app": null, "com.google.Chrome": ["scroll"]})", "keys", "scroll", 0},
      {"the last duplicate counts",
       R"({"org.example.app": "keys", "org.example.app": "zoom", "com.google.Chrome": "keys", "com.google.Chrome": "scroll"})",
       "scroll", "scroll", 0},
      {"escaped texts are compared decoded", R"({"org.example.app": "\u006beys"})", "keys", "keys",
       0},
      {"other members ignored", R"({"x": "keys", "settings": {"org.example.app": "keys"}})", "keys",
       "scroll", 0},
      {"empty file", "", "keys", "scroll", 2},
      {"not JSON", "org.example.app = keys", "keys", "scroll", 2},
      {"truncated JSON", R"({"org.example.app": "ke)", "keys", "scroll", 2},
      {"a number", "42", "keys", "scroll", 2},
      {"true", "true", "keys", "scroll", 2},
      {"null", "null", "keys", "scroll", 2},
      {"an array naming one app", R"(["org.example.app"])", "keys", "scroll", 1},
      {"a text holding one app's id", R"("use keys for org.example.app")", "keys", "scroll", 1},
      {"a byte-order mark", "\xef\xbb\xbf{\"org.example.app\": \"keys\"}", "keys", "scroll", 2},
      {"invalid UTF-8", "{\"org.example.app\": \"keys\", \"\xff\": 1}", "keys", "scroll", 2},
      {"a NUL byte", std::string("{\"org.example.app\": \"keys\"}\0", 28), "keys", "scroll", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    write(c.content);
    EXPECT_EQ(method_for("com.google.Chrome"), c.chrome);
    EXPECT_EQ(method_for("org.example.app"), c.example);
    EXPECT_EQ(warnings(), c.warnings);
  }
}

TEST_F(ZoomMethodFile, EmptyIdNeverReadsTheFile) {
  write(R"({"": "keys"})");
  EXPECT_EQ(method_for(""), "scroll");
  fs::remove(file_);
  fs::create_directory(file_);  // would warn if read
  EXPECT_EQ(method_for(""), "scroll");
  EXPECT_EQ(warnings(), 0);
}

TEST_F(ZoomMethodFile, EachCallReadsTheFileAnew) {
  write(R"({"org.example.app": "keys"})");
  EXPECT_EQ(method_for("org.example.app"), "keys");
  write(R"({"org.example.app": "scroll", "com.google.Chrome": "scroll"})");
  EXPECT_EQ(method_for("org.example.app"), "scroll");
  EXPECT_EQ(method_for("com.google.Chrome"), "scroll");
  fs::remove(file_);
  EXPECT_EQ(method_for("com.google.Chrome"), "keys");
  EXPECT_EQ(warnings(), 0);
}

TEST_F(ZoomMethodFile, HostileFilesGiveTheTable) {
  const auto expect_table_with_warning = [&](const char* what) {
    SCOPED_TRACE(what);
    log_.clear();
    EXPECT_EQ(method_for("com.google.Chrome"), "keys");
    EXPECT_EQ(warnings(), 1);
  };

  fs::create_directory(file_);
  expect_table_with_warning("a directory");
  ASSERT_NE(log_.lines.at(0).text.find("Is a directory"), std::string::npos);
  fs::remove(file_);

  // Twice the limit in a sparse file: refused without being read.
  { std::ofstream(file_) << "{}"; }
  fs::resize_file(file_, 2 * kMaxZoomOverridesBytes);
  expect_table_with_warning("too large");
  fs::remove(file_);

  // Just over the limit, valid JSON all the same.
  write("{\"com.google.Chrome\": \"scroll\"}" + std::string(kMaxZoomOverridesBytes, ' '));
  expect_table_with_warning("valid but too large");
  fs::remove(file_);

  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  expect_table_with_warning("a FIFO does not block");
  fs::remove(file_);

  // Reading /proc/self/mem at offset 0 fails with EIO, even for root.
  fs::create_symlink("/proc/self/mem", file_);
  expect_table_with_warning("a read error");
  fs::remove(file_);

  // A dangling link is no file at all.
  fs::create_symlink(home_ / "nowhere", file_);
  log_.clear();
  EXPECT_EQ(method_for("com.google.Chrome"), "keys");
  EXPECT_EQ(warnings(), 0);
  fs::remove(file_);
}

TEST_F(ZoomMethodFile, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  write(R"({"com.google.Chrome": "scroll"})");
  ::chmod(file_.c_str(), 0);
  EXPECT_EQ(method_for("com.google.Chrome"), "keys");
  EXPECT_EQ(warnings(), 1);
}

TEST_F(ZoomMethodFile, FileIsNeverWritten) {
  const std::string content = R"({"org.example.app": "keys"})";
  write(content);
  const auto before = fs::last_write_time(file_);
  method_for("org.example.app");
  method_for("other");
  EXPECT_EQ(fs::last_write_time(file_), before);
  std::ifstream in(file_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace gestrix
