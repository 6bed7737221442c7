#include "shell/core/settings_store.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>

#include "shell/core/fd_io.hpp"
#include "shell/core/test_support.hpp"

namespace corvanti {
namespace {

using testing::become_normal_user;
using testing::CapturedFd;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::in_child;
using ::testing::Not;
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

  // A settings file holding `content` in a new folder `name`, with the test's
  // folder open to a child that runs as another user, and the log given to
  // that user (a log is only ever written into a file of its own user's).
  std::filesystem::path settings_for_another_user(const std::string& name,
                                                  const std::string& content) const {
    std::filesystem::create_directory(dir / name);
    const auto settings = dir / name / ".corvanti_settings.json";
    testing::write_file(settings, content);
    ::chmod(dir.path().c_str(), 0755);
    testing::write_file(dir / "corvanti_debug.log", "");
    if (::geteuid() == 0) (void)::chown((dir / "corvanti_debug.log").c_str(), 65534, 65534);
    return settings;
  }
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

// The user's own settings, then one fault at a time in the file that holds them.
const std::string kUsers =
    R"({"camera":"Mobile","mode":"swipe","zoom_sensitivity":5,"my_key":"mine"})";

// `levels` arrays and objects nested in a settings object, as text.
std::string nested_text(std::size_t levels) {
  return R"({"camera":"Mobile","deep":)" + std::string(levels - 1, '[') +
         std::string(levels - 1, ']') + "}";
}

struct FileState {
  const char* name;
  std::optional<std::string> content;  // none: no file at all
  std::string logged;  // the one ERROR message of get_settings; "{file}" is the quoted path
  Json answer;         // what get_settings gives, and so what the page shows
};

Json merged(const Json& over) {
  Json settings = SettingsStore::defaults();
  for (const auto& [key, value] : over.items()) settings[key] = value;
  return settings;
}

const std::string kHuge = R"({"camera":"Mobile","pad":")" + std::string(2 << 20, 'x') + "\"}";

std::vector<FileState> file_states() {
  const Json defaults = SettingsStore::defaults();
  return {
      {"missing", std::nullopt, "", defaults},
      {"empty", "", "Could not parse settings file, using defaults: {file}: the file is empty",
       defaults},
      {"blank", " \n", "Could not parse settings file, using defaults: {file}: the file is empty",
       defaults},
      {"corrupt", "{bad",
       "Could not parse settings file, using defaults: {file}: not valid JSON at line 1, column 2",
       defaults},
      {"corrupt on line 3", "{\n  \"mode\": \"swipe\",\n  oops\n}",
       "Could not parse settings file, using defaults: {file}: not valid JSON at line 3, column 3",
       defaults},
      {"truncated", kUsers.substr(0, 40),
       "Could not parse settings file, using defaults: {file}: the text ends before the value does",
       defaults},
      {"trailing text", kUsers + " x",
       "Could not parse settings file, using defaults: {file}: not valid JSON at line 1, column " +
           std::to_string(kUsers.size() + 2),
       defaults},
      {"huge", kHuge,
       "Settings file is larger than 1 MiB (" + std::to_string(kHuge.size()) +
           " bytes), using defaults: {file}",
       defaults},
      {"65 deep", nested_text(65),
       "Settings file nests deeper than 64 levels, using defaults: {file}", defaults},
      {"deep", nested_text(70), "Settings file nests deeper than 64 levels, using defaults: {file}",
       defaults},
      {"Latin-1", "{\"camera\":\"Mobile\",\"my_key\":\"caf\xE9\"}",
       "Settings file is not valid UTF-8 text, using defaults: {file}", defaults},
      {"array", "[1,2]", "Settings file holds an array, not an object, using defaults: {file}",
       defaults},
      {"string", R"("swipe")",
       "Settings file holds a string, not an object, using defaults: {file}", defaults},
      {"number", "42", "Settings file holds a number, not an object, using defaults: {file}",
       defaults},
      {"null", "null", "Settings file holds null, not an object, using defaults: {file}", defaults},
      // Wrong types are the page's and the engine's business: the store gives
      // them as they are, and the file is the user's as it is.
      {"wrong types", R"({"mode":5,"camera":true,"zoom_sensitivity":"x","activation":"wave"})", "",
       merged(
           Json::parse(R"({"mode":5,"camera":true,"zoom_sensitivity":"x","activation":"wave"})"))},
      {"valid", kUsers, "", merged(Json::parse(kUsers))},
      {"valid, 64 deep", nested_text(64), "", merged(Json::parse(nested_text(64)))},
  };
}

std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> found;
  const std::string prefix = file.filename().string() + ".unreadable-";
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string replace_file_mark(std::string text, const std::filesystem::path& file) {
  const auto at = text.find("{file}");
  return at == std::string::npos ? text : text.replace(at, 6, quoted_form(file));
}

TEST(SettingsFileStates, WhatThePageGetsWhatIsLoggedAndWhatASaveLeavesOnDisk) {
  for (const FileState& state : file_states()) {
    SCOPED_TRACE(state.name);
    TempDir dir;
    CapturedFd out{dir / "stdout"};
    CapturedFd err{dir / "stderr"};
    Log log{dir / "corvanti_debug.log", out.fd(), err.fd()};
    const auto file = dir / ".corvanti_settings.json";
    SettingsStore store{file, log};
    if (state.content) testing::write_file(file, *state.content);
    const auto log_text = [&] { return testing::read_file(dir / "corvanti_debug.log"); };

    // What the page gets: the answer, and one line naming the reason and the file.
    const Json answer = store.get();
    EXPECT_EQ(answer.dump(), state.answer.dump());
    const std::string logged = log_text();
    if (state.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_THAT(logged,
                  EndsWith("] [ERROR] Settings: " + replace_file_mark(state.logged, file) + "\n"));
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    }
    // Reading never touches the file.
    if (state.content) {
      EXPECT_EQ(testing::read_file(file), *state.content);
    }

    // The page's first change saves what it shows plus that change.
    Json changed = answer;
    changed["swipe_axis"] = "vertical";
    ASSERT_TRUE(store.save(changed).ok) << store.save(changed).error();
    EXPECT_EQ(testing::read_file(file), changed.dump(2));
    EXPECT_EQ(store.get().dump(), changed.dump());

    const auto kept = kept_copies(file);
    const bool refused = !state.logged.empty();
    ASSERT_EQ(kept.size(), refused ? 1u : 0u);
    if (refused) {
      // The user's bytes, whole, beside the new file, and the log says where.
      EXPECT_EQ(testing::read_file(kept[0]), *state.content);
      EXPECT_THAT(log_text(),
                  HasSubstr("] [INFO] Kept the settings file that could not be used as " +
                            quoted_form(kept[0]) + "\n"));
    } else {
      EXPECT_THAT(log_text(), Not(HasSubstr("Kept the settings file")));
    }
    // Later saves replace a file that reads fine: nothing more is kept.
    changed["mode"] = "scroll";
    ASSERT_TRUE(store.save(changed).ok);
    EXPECT_EQ(kept_copies(file).size(), kept.size());
    EXPECT_EQ(store.get().dump(), changed.dump());
  }
}

TEST_F(SettingsFixture, KeptCopiesNeverReplaceEarlierOnes) {
  // Whatever second the save falls in, a copy kept earlier under that name stays.
  std::vector<std::pair<std::filesystem::path, std::string>> earlier;
  for (int ahead = 0; ahead < 5; ++ahead) {
    const std::time_t when = std::time(nullptr) + ahead;
    struct tm local {};
    ::localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    earlier.emplace_back(file.string() + ".unreadable-" + stamp,
                         "earlier " + std::to_string(ahead));
    testing::write_file(earlier.back().first, earlier.back().second);
  }
  std::set<std::string> faults = {"{bad 1", "{bad 2", "{bad 3"};
  for (const auto& fault : faults) {
    testing::write_file(file, fault);
    ASSERT_TRUE(store.save(SettingsStore::defaults()).ok);
  }
  for (const auto& [path, content] : earlier) EXPECT_EQ(testing::read_file(path), content);
  std::set<std::string> kept;
  for (const auto& path : kept_copies(file)) kept.insert(testing::read_file(path));
  for (const auto& fault : faults) EXPECT_TRUE(kept.contains(fault)) << fault;
  EXPECT_EQ(kept.size(), earlier.size() + faults.size());
}

// Reader and writer share the limits: whatever a save accepts, the next start
// reads back; whatever it would refuse to read, a save refuses.
TEST_F(SettingsFixture, SaveRefusesWhatCouldNotBeReadBack) {
  const auto nested = [](std::size_t levels) { return Json::parse(nested_text(levels)); };
  Json fits = Json::object();
  fits["pad"] = "";
  fits["pad"] = std::string(kMaxSettingsBytes - fits.dump(2).size(), 'x');
  Json too_big = fits;
  too_big["pad"] = fits["pad"].get<std::string>() + "x";
  const struct {
    const char* name;
    Json value;
    std::string error;  // empty: saved and read back as it is
  } cases[] = {
      {"64 deep", nested(64), ""},
      {"65 deep", nested(65),
       "Failed to serialize settings: the settings nest deeper than 64 levels"},
      {"1 MiB exactly", fits, ""},
      {"a byte over 1 MiB", too_big,
       "Failed to serialize settings: the settings take 1048577 bytes, more than the 1 MiB a "
       "settings file may hold"},
      {"10 MB", Json{{"pad", std::string(10'000'000, 'x')}},
       "Failed to serialize settings: the settings take 10000015 bytes, more than the 1 MiB a "
       "settings file may hold"},
      {"not UTF-8", Json{{"camera", "Mob\xFFile"}},
       "Failed to serialize settings: invalid UTF-8 byte at index 3: 0xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(file, kUsers);
    const auto log_before = log_text().size();
    const Answer answer = store.save(c.value);
    const std::string logged = log_text().substr(log_before);
    if (c.error.empty()) {
      ASSERT_TRUE(answer.ok) << answer.error();
      EXPECT_EQ(store.get().dump(), merged(c.value).dump());
    } else {
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_EQ(testing::read_file(file), kUsers);
      EXPECT_THAT(logged, EndsWith("] [ERROR] Settings: Could not save " + quoted_form(file) +
                                   ": " + c.error + "\n"));
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    }
  }
  EXPECT_TRUE(kept_copies(file).empty());
}

TEST(SettingsDepth, CountsArraysAndObjects) {
  EXPECT_EQ(json_nesting_depth(Json(3)), 0u);
  EXPECT_EQ(json_nesting_depth(Json::object()), 1u);
  EXPECT_EQ(json_nesting_depth(Json::parse(R"({"a":[],"b":{"c":[1,{"d":2}]}})")), 4u);
  EXPECT_EQ(json_nesting_depth(Json::parse(nested_text(64))), 64u);
  // Past the limit it stops counting, and says only that it is past.
  EXPECT_GT(json_nesting_depth(Json::parse(nested_text(1000)), 10), 10u);
  EXPECT_LT(json_nesting_depth(Json::parse(nested_text(1000)), 10), 1000u);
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

TEST_F(SettingsFixture, FailedSavesAnswerTheErrorLogItAndKeepTheOldFile) {
  testing::write_file(file, kUsers);
  SettingsStore elsewhere(dir / "absent" / ".corvanti_settings.json", log);
  const Answer answer = elsewhere.save(SettingsStore::defaults());
  EXPECT_EQ(answer.error(), "Failed to write settings: No such file or directory");
  EXPECT_THAT(log_text(), EndsWith("] [ERROR] Settings: Could not save " +
                                   quoted_form(elsewhere.path()) + ": " + answer.error() + "\n"));
  EXPECT_EQ(testing::read_file(file), kUsers);
}

TEST_F(SettingsFixture, AFolderInTheFilesPlaceIsLeftAsItIs) {
  std::filesystem::create_directory(file);
  testing::write_file(file / "inside", "mine");
  EXPECT_EQ(store.get(), SettingsStore::defaults());
  EXPECT_THAT(log_text(), EndsWith("] [ERROR] Settings: Settings file is not a regular file, using "
                                   "defaults: " +
                                   quoted_form(file) + "\n"));
  const Answer answer = store.save(SettingsStore::defaults());
  EXPECT_EQ(answer.error(), "Failed to write settings: Is a directory");
  EXPECT_THAT(log_text(), EndsWith("] [ERROR] Settings: Could not save " + quoted_form(file) +
                                   ": Failed to write settings: Is a directory\n"));
  EXPECT_EQ(testing::read_file(file / "inside"), "mine");
  // Nothing half-written is left beside it.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    entries += entry.path().filename().string().starts_with(".corvanti_settings") ? 1 : 0;
  }
  EXPECT_EQ(entries, 1);
}

// Gives the child mounts of its own, which nothing outside it sees; without
// root, through a user namespace of its own.
std::optional<std::string> private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return std::string("skip: no mount namespace: ") + std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("skip: cannot make the mounts private: ") + std::strerror(errno);
  }
  return std::nullopt;
}

TEST_F(SettingsFixture, AsANormalUserAReadOnlyFolderRefusesTheSave) {
  const auto locked_file = settings_for_another_user("locked", kUsers);
  const auto locked = locked_file.parent_path();
  ::chmod(locked.c_str(), 0555);
  const std::string said = in_child([&] {
    if (auto skip = become_normal_user()) return *skip;
    SettingsStore locked_store(locked_file, log);
    const std::string shown = locked_store.get()["camera"].get<std::string>();
    return shown + "|" + locked_store.save(SettingsStore::defaults()).error();
  });
  ::chmod(locked.c_str(), 0755);
  if (said.starts_with("skip: ")) GTEST_SKIP() << said;
  EXPECT_EQ(said, "Mobile|Failed to write settings: Permission denied");
  EXPECT_THAT(log_text(),
              EndsWith("] [ERROR] Settings: Could not save " + quoted_form(locked_file) +
                       ": Failed to write settings: Permission denied\n"));
  EXPECT_EQ(testing::read_file(locked_file), kUsers);
}

TEST_F(SettingsFixture, AsANormalUserAFileItCannotReadIsKeptAside) {
  const auto mine_file = settings_for_another_user("mine", kUsers);
  const auto mine = mine_file.parent_path();
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(mine_file.c_str(), 65534, 65534), 0);
  }
  ::chmod(mine_file.c_str(), 0);
  const std::string said = in_child([&] {
    if (auto skip = become_normal_user()) return *skip;
    SettingsStore mine_store(mine_file, log);
    const std::string shown = mine_store.get()["camera"].get<std::string>();
    const Answer answer = mine_store.save(Json{{"mode", "scroll"}});
    // The saved file is the user's to read again: the next start has it.
    const std::string next = mine_store.get()["mode"].get<std::string>();
    return shown + "|" + (answer.ok ? std::string("saved") : answer.error()) + "|" + next;
  });
  if (said.starts_with("skip: ")) GTEST_SKIP() << said;
  EXPECT_EQ(said, "Webcam|saved|scroll");
  EXPECT_THAT(log_text(), HasSubstr("] [ERROR] Settings: Could not read settings file, using "
                                    "defaults: " +
                                    quoted_form(mine_file) + ": Permission denied\n"));
  const auto kept = kept_copies(mine_file);
  ASSERT_EQ(kept.size(), 1u);
  ::chmod(kept[0].c_str(), 0600);
  EXPECT_EQ(testing::read_file(kept[0]), kUsers);
  EXPECT_EQ(testing::read_file(mine_file), "{\n  \"mode\": \"scroll\"\n}");
}

TEST_F(SettingsFixture, AReadOnlyMountRefusesTheSave) {
  const auto home = dir / "home";
  std::filesystem::create_directory(home);
  const auto home_file = home / ".corvanti_settings.json";
  testing::write_file(home_file, kUsers);
  const std::string said = in_child([&]() -> std::string {
    if (auto skip = private_mounts()) return *skip;
    if (::mount(home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, home.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return std::string("skip: cannot mount read-only: ") + std::strerror(errno);
    }
    return SettingsStore(home_file, log).save(SettingsStore::defaults()).error();
  });
  if (said.starts_with("skip: ")) GTEST_SKIP() << said;
  EXPECT_EQ(said, "Failed to write settings: Read-only file system");
  EXPECT_THAT(log_text(), EndsWith("] [ERROR] Settings: Could not save " + quoted_form(home_file) +
                                   ": Failed to write settings: Read-only file system\n"));
  EXPECT_EQ(testing::read_file(home_file), kUsers);
}

// Where the file cannot take a second name (here: a file mounted over the
// settings path, so a link would cross mounts), its bytes are copied aside.
TEST_F(SettingsFixture, AFileThatCannotBeLinkedIsCopiedAside) {
  const auto home = dir / "home";
  std::filesystem::create_directory(home);
  const auto home_file = home / ".corvanti_settings.json";
  testing::write_file(home_file, "");
  const auto outside = dir / "outside.json";
  testing::write_file(outside, "{\"camera\":\"Mob");
  ::chmod(outside.c_str(), 0640);
  const std::string said = in_child([&]() -> std::string {
    if (auto skip = private_mounts()) return *skip;
    if (::mount(outside.c_str(), home_file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("skip: cannot mount a file: ") + std::strerror(errno);
    }
    return SettingsStore(home_file, log).save(SettingsStore::defaults()).error();
  });
  if (said.starts_with("skip: ")) GTEST_SKIP() << said;
  // The mount point itself cannot be replaced; what matters is the copy.
  EXPECT_EQ(said, "Failed to write settings: Device or resource busy");
  const auto kept = kept_copies(home_file);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::read_file(kept[0]), "{\"camera\":\"Mob");
  struct stat info {};
  ASSERT_EQ(::stat(kept[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_THAT(log_text(), HasSubstr("] [INFO] Kept the settings file that could not be used as " +
                                    quoted_form(kept[0]) + "\n"));
  EXPECT_EQ(testing::read_file(outside), "{\"camera\":\"Mob");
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

// A saved file keeps its mode bits, but its owner can always read and write
// it: a file the next start cannot read would lose every later save.
TEST_F(SettingsFixture, SavedFileIsAlwaysReadableAndWritableByItsOwner) {
  struct Case {
    std::optional<mode_t> before;  // nullopt: no file yet
    mode_t umask;
    mode_t after;
  };
  const Case cases[] = {
      {0000, 022, 0600},         {0200, 022, 0600},          {0444, 022, 0644},
      {0640, 022, 0640},         {0604, 022, 0604},          {0666, 022, 0666},
      {std::nullopt, 022, 0644}, {std::nullopt, 0277, 0600}, {std::nullopt, 0077, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "before " << std::oct << (c.before ? static_cast<int>(*c.before) : -1)
                 << " umask " << c.umask);
    std::filesystem::remove(file);
    if (c.before) {
      testing::write_file(file, R"({"camera":"Mobile"})");
      ::chmod(file.c_str(), *c.before);
    }
    const mode_t saved_mask = ::umask(c.umask);
    const Answer answer = store.save(Json::parse(R"({"mode":"scroll"})"));
    ::umask(saved_mask);
    ASSERT_TRUE(answer.ok) << answer.error();
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.after);
  }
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

// A link whose target never held usable settings, or is another user's, is
// not written through: a save would overwrite whatever file it names.
TEST_F(SettingsFixture, SavingThroughALinkToAnythingButTheUsersSettingsIsRefused) {
  struct Case {
    std::string name;
    std::string content;
    bool another_user;
    std::string reason;
  };
  const Case cases[] = {
      {"passwd", "root:x:0:0:root:/root:/bin/bash\n", false, "which does not hold usable settings"},
      {"broken.json", "{\"camera\": ", false, "which does not hold usable settings"},
      {"list.json", "[1, 2]", false, "which does not hold usable settings"},
      {"empty.json", "", false, "which does not hold usable settings"},
      {"theirs.json", R"({"camera":"Mobile"})", true, "which belongs to another user"},
  };
  std::filesystem::create_directory(dir / "elsewhere");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = dir / "elsewhere" / c.name;
    testing::write_file(target, c.content);
    if (c.another_user) {
      if (::geteuid() != 0) continue;  // only root can give a file away
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    std::filesystem::remove(file);
    std::filesystem::create_symlink(target, file);
    testing::write_file(dir / "corvanti_debug.log", "");
    const std::string error = "Failed to write settings: the settings file is a link to " +
                              quoted_form(target) + ", " + c.reason;
    EXPECT_EQ(store.save(SettingsStore::defaults()).error(), error);
    EXPECT_THAT(log_text(), EndsWith("] [ERROR] Settings: Could not save " + quoted_form(file) +
                                     ": " + error + "\n"));
    EXPECT_EQ(testing::read_file(target), c.content);
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.another_user ? 65534u : ::geteuid());
  }
  // Nothing was kept aside or left beside the targets either.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "elsewhere")) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, static_cast<int>(std::size(cases)));
}

// A dangling link names no file: the link itself is replaced, in the home
// folder, as a missing file would be.
TEST_F(SettingsFixture, SavingThroughADanglingLinkReplacesTheLink) {
  const auto target = dir / "gone" / "settings.json";
  std::filesystem::create_symlink(target, file);
  ASSERT_TRUE(store.save(Json::parse(R"({"mode":"scroll"})")).ok);
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(testing::read_file(file), "{\n  \"mode\": \"scroll\"\n}");
  EXPECT_FALSE(std::filesystem::exists(target));
}

// Dates a file back ten minutes.
void make_old(const std::filesystem::path& path) {
  const timespec old[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What saves of a killed shell left behind goes at the next start; nothing
// else does: not a live process's, not another name, type or owner.
TEST_F(SettingsFixture, StaleTemporaryFilesOfGoneProcessesAreRemoved) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string alive = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  const std::string base = ".corvanti_settings.json.tmp-";
  const std::vector<std::string> removed = {base + dead + "-0", base + dead + "-17"};
  std::vector<std::string> kept = {base + alive + "-0",
                                   base + self + "-3",
                                   base + dead,
                                   base + dead + "-",
                                   base + "x" + dead + "-1",
                                   base + dead + "-1x",
                                   "other.json.tmp-" + dead + "-0",
                                   ".corvanti_settings.json"};
  for (const auto& name : removed) testing::write_file(dir / name, "{");
  for (const auto& name : kept) testing::write_file(dir / name, "{");
  // Written a minute ago or more, as a killed save's file is by the next
  // start; one of a minute's age may be a live save on another machine.
  const std::string fresh = base + dead + "-8";
  testing::write_file(dir / fresh, "{");
  for (const auto& name : removed) make_old(dir / name);
  for (const auto& name : kept) make_old(dir / name);
  kept.push_back(fresh);
  const std::string folder = base + dead + "-5";
  std::filesystem::create_directory(dir / folder);
  kept.push_back(folder);
  const std::string link = base + dead + "-6";
  std::filesystem::create_symlink(dir / ("other.json.tmp-" + dead + "-0"), dir / link);
  kept.push_back(link);
  if (::geteuid() == 0) {
    const std::string theirs = base + dead + "-7";
    testing::write_file(dir / theirs, "{");
    make_old(dir / theirs);
    ASSERT_EQ(::chown((dir / theirs).c_str(), 65534, 65534), 0);
    kept.push_back(theirs);
  }

  store.remove_stale_temporaries();
  for (const auto& name : removed) {
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    EXPECT_THAT(log_text(), HasSubstr("] [INFO] Removed what a stopped save left behind: " +
                                      quoted_form(dir / name) + "\n"));
  }
  for (const auto& name : kept)
    EXPECT_TRUE(std::filesystem::is_symlink(dir / name) || std::filesystem::exists(dir / name))
        << name;
}

// Through a link, saves write beside the target, and only beside a target
// they would write: leftovers go there, and nowhere else. Beside another
// program's file a name like a save's is that program's own.
TEST_F(SettingsFixture, StaleTemporaryFilesBesideALinksTargetGoOnlyWhereSavesWrite) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const struct {
    const char* name;
    const char* target;
    std::string content;
    bool another_user;
    bool removed;
  } cases[] = {
      {"this user's settings", "settings.json", R"({"mode":"swipe"})", false, true},
      {"empty settings", "empty.json", "{}", false, true},
      {"another program's database", "data.db", std::string("SQLite format 3\0", 16), false, false},
      {"a text file", "notes.txt", "shopping list\n", false, false},
      {"a settings file that cannot be read", "broken.json", "{\"mode\":", false, false},
      {"another user's settings", "theirs.json", R"({"mode":"swipe"})", true, false},
  };
  std::filesystem::create_directory(dir / "elsewhere");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = dir / "elsewhere" / c.target;
    testing::write_file(target, c.content);
    if (c.another_user) {
      if (::geteuid() != 0) continue;  // only root can give a file away
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    std::filesystem::remove(file);
    std::filesystem::create_symlink(target, file);
    const auto left =
        dir / "elsewhere" / (std::string(c.target) + ".tmp-" + std::to_string(gone) + "-0");
    testing::write_file(left, "{");
    make_old(left);
    testing::write_file(dir / "corvanti_debug.log", "");
    store.remove_stale_temporaries();
    EXPECT_EQ(std::filesystem::exists(left), !c.removed);
    EXPECT_EQ(log_text().find(quoted_form(left)) != std::string::npos, c.removed) << log_text();
    EXPECT_EQ(testing::read_file(target), c.content);
    // Saves agree: a target whose leftovers stay is one they refuse.
    EXPECT_EQ(store.save(SettingsStore::defaults()).ok, c.removed);
    EXPECT_TRUE(std::filesystem::is_symlink(file));
  }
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
