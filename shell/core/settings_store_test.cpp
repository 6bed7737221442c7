#include "shell/core/settings_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/core/test_support.hpp"

namespace corvanti {
namespace {

using testing::CapturedFd;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

struct SettingsFixture : ::testing::Test {
  TempDir dir;
  CapturedFd out{dir / "stdout"};
  CapturedFd err{dir / "stderr"};
  Log log{dir / "corvanti_debug.log", out.fd(), err.fd()};
  std::filesystem::path file = dir / ".corvanti_settings.json";
  SettingsStore store{file, log};

  std::string log_text() const { return testing::read_file(dir / "corvanti_debug.log"); }
};

TEST_F(SettingsFixture, NoFileGivesTheElevenDefaultsInOrderAndLogsNothing) {
  const Json settings = store.get();
  EXPECT_EQ(settings.dump(),
            R"({"camera":"Webcam","autostart":false,"mode":"navigate","swipe_target":"slides",)"
            R"("swipe_axis":"horizontal","zoom_sensitivity":3,"drag_sensitivity":3,)"
            R"("scroll_sensitivity":3,"swipe_sensitivity":3,"activation":"classic",)"
            R"("deactivation":"thumb_tuck"})");
  EXPECT_EQ(log_text(), "");
}

TEST_F(SettingsFixture, StoredMembersKeepTheDefaultsPlaceAndExtrasComeLast) {
  testing::write_file(file, R"({"theme":"dark","mode":"swipe","zoom_sensitivity":9,
                                "swipe_axis":null})");
  const Json settings = store.get();
  ASSERT_EQ(settings.size(), 12u);
  auto it = settings.begin();
  std::advance(it, 2);
  EXPECT_EQ(it.key(), "mode");
  EXPECT_EQ(*it, "swipe");
  EXPECT_EQ(settings["zoom_sensitivity"], 9);  // not clamped
  EXPECT_TRUE(settings["swipe_axis"].is_null());
  EXPECT_EQ(std::prev(settings.end()).key(), "theme");
  EXPECT_EQ(settings["theme"], "dark");
  EXPECT_EQ(log_text(), "");
}

TEST_F(SettingsFixture, BadFilesGiveTheDefaultsAndAreNeverRewritten) {
  const struct {
    const char* name;
    std::string content;
    bool logs_parse_error;
  } cases[] = {
      {"not json", "{bad", true},
      {"truncated", R"({"camera":"Mobile","mode":"sw)", true},
      {"trailing text", R"({"mode":"swipe"} x)", true},
      {"empty", "", true},
      {"too deep", std::string(100, '[') + std::string(100, ']'), true},
      {"array", "[1,2]", false},
      {"string", R"("swipe")", false},
      {"null", "null", false},
      {"number", "42", false},
      {"not utf-8", "{\"camera\":\"Mob\xFF\xFEile\"}", false},
      {"huge", "{\"pad\":\"" + std::string(2 << 20, 'x') + "\"}", false},
  };
  for (const auto& c : cases) {
    testing::write_file(file, c.content);
    const auto before = std::filesystem::last_write_time(file);
    const auto log_before = log_text().size();
    EXPECT_EQ(store.get(), SettingsStore::defaults()) << c.name;
    EXPECT_EQ(testing::read_file(file), c.content) << c.name;
    EXPECT_EQ(std::filesystem::last_write_time(file), before) << c.name;
    const std::string logged = log_text().substr(log_before);
    if (c.logs_parse_error) {
      EXPECT_THAT(logged, HasSubstr("[ERROR] Settings: Could not parse settings file, using "
                                    "defaults\n"))
          << c.name;
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << c.name;
    } else {
      EXPECT_EQ(logged, "") << c.name;
    }
  }
}

TEST_F(SettingsFixture, TrailingWhiteSpaceIsFine) {
  testing::write_file(file, "{\"mode\":\"scroll\"}\n\t \n");
  EXPECT_EQ(store.get()["mode"], "scroll");
}

TEST_F(SettingsFixture, FifoUnderTheNameDoesNotBlock) {
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(store.get(), SettingsStore::defaults());
}

TEST_F(SettingsFixture, SavingTheDefaultsWritesThirteenPrettyLines) {
  ASSERT_TRUE(store.save(SettingsStore::defaults()).ok);
  EXPECT_EQ(testing::read_file(file),
            "{\n"
            "  \"camera\": \"Webcam\",\n"
            "  \"autostart\": false,\n"
            "  \"mode\": \"navigate\",\n"
            "  \"swipe_target\": \"slides\",\n"
            "  \"swipe_axis\": \"horizontal\",\n"
            "  \"zoom_sensitivity\": 3,\n"
            "  \"drag_sensitivity\": 3,\n"
            "  \"scroll_sensitivity\": 3,\n"
            "  \"swipe_sensitivity\": 3,\n"
            "  \"activation\": \"classic\",\n"
            "  \"deactivation\": \"thumb_tuck\"\n"
            "}");
  EXPECT_EQ(store.get(), SettingsStore::defaults());
}

TEST_F(SettingsFixture, SaveWritesWhateverValueAsItIsAndLogsItCompact) {
  const Json value = Json::parse(
      R"({"z":1,"nested":{"a":[1,2],"e":{},"l":[]},"text":"caf\u00e9 \n \"q\"","f":5.0})");
  const Answer answer = store.save(value);
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(testing::read_file(file),
            "{\n  \"z\": 1,\n  \"nested\": {\n    \"a\": [\n      1,\n      2\n    ],\n"
            "    \"e\": {},\n    \"l\": []\n  },\n  \"text\": \"caf\xC3\xA9 \\n \\\"q\\\"\",\n"
            "  \"f\": 5.0\n}");
  EXPECT_THAT(log_text(), HasSubstr("[INFO] Settings saved: " + value.dump() + "\n"));
  EXPECT_THAT(value.dump(), StartsWith(R"({"z":1,"nested":{"a":[1,2])"));

  ASSERT_TRUE(store.save(nullptr).ok);
  EXPECT_EQ(testing::read_file(file), "null");
}

TEST_F(SettingsFixture, UnwritableFolderAnswersAnErrorLogsNothingAndKeepsTheOldFile) {
  testing::write_file(file, R"({"mode":"swipe"})");
  SettingsStore elsewhere(dir / "absent" / ".corvanti_settings.json", log);
  const Answer answer = elsewhere.save(SettingsStore::defaults());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "Failed to write settings: No such file or directory");
  EXPECT_EQ(log_text(), "");
}

TEST_F(SettingsFixture, SaveLeavesNoTemporaryFileAndKeepsPermissions) {
  testing::write_file(file, "{}");
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(store.save(Json::parse(R"({"mode":"scroll"})")).ok);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    entries += entry.path().filename().string().starts_with(".corvanti_settings") ? 1 : 0;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(SettingsFixture, SavingThroughALinkUpdatesItsTarget) {
  std::filesystem::create_directory(dir / "dotfiles");
  const auto target = dir / "dotfiles" / "settings.json";
  testing::write_file(target, "{}");
  std::filesystem::create_symlink(target, file);
  ASSERT_TRUE(store.save(Json::parse(R"({"mode":"scroll"})")).ok);
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(testing::read_file(target), "{\n  \"mode\": \"scroll\"\n}");
}

TEST_F(SettingsFixture, UnserialisableValuesAreRefused) {
  Json deep = Json::array();
  Json* inner = &deep;
  for (int i = 0; i < 200; ++i) inner = &inner->emplace_back(Json::array());
  EXPECT_THAT(store.save(deep).error(), StartsWith("Failed to serialize settings: "));
  EXPECT_THAT(store.save(Json("bad \xFF")).error(), StartsWith("Failed to serialize settings: "));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(SettingsPath, HomeFolderElseTheUsersEntry) {
  const char* saved = std::getenv("HOME");
  const std::string saved_value = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(SettingsStore::default_path(), "/home/someone/.corvanti_settings.json");
  ::unsetenv("HOME");
  EXPECT_EQ(SettingsStore::default_path().filename(), ".corvanti_settings.json");
  EXPECT_TRUE(SettingsStore::default_path().is_absolute());
  if (saved) ::setenv("HOME", saved_value.c_str(), 1);
}

}  // namespace
}  // namespace corvanti
