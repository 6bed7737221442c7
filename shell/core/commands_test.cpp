#include "shell/core/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell/core/test_support.hpp"

namespace corvanti {
namespace {

using testing::CapturedFd;
using testing::FakePanel;
using testing::FakeUi;
using ::testing::HasSubstr;
using testing::RecordingExit;
using ::testing::StartsWith;
using testing::TempDir;
using namespace std::chrono_literals;

class RecordingSpawner final : public Spawner {
 public:
  std::vector<SpawnRequest> requests;
  bool fail = false;
  SpawnedProcess spawn(const SpawnRequest& request) override {
    if (fail) throw std::system_error(ENOENT, std::system_category());
    requests.push_back(request);
    SpawnedProcess process;
    process.pid = 999999;  // never a child of ours: the reaper gives up at once
    return process;
  }
};

struct CommandFixture : ::testing::Test {
  TempDir dir;
  CapturedFd out{dir / "o"};
  CapturedFd err{dir / "e"};
  Log log{dir / "log", out.fd(), err.fd()};
  AppState state;
  SettingsStore settings{dir / ".corvanti_settings.json", log};
  FakeUi ui;
  FakePanel panel;
  RecordingSpawner spawner;
  RecordingExit exit;
  EngineManager engine{state,
                       log,
                       ui,
                       panel,
                       system_clock(),
                       spawner,
                       EngineOptions{dir / "Resources", std::nullopt, 100ms}};
  CommandDispatcher commands{
      CommandContext{state, log, settings, engine, ui, panel, spawner, exit}};

  // Invokes and waits for the answer, running posted UI tasks.
  std::optional<Answer> call(std::string_view name, const Json& args = Json::object()) {
    std::optional<Answer> answer;
    commands.invoke(name, args, [&](Answer a) { answer = std::move(a); });
    for (int i = 0; i < 500 && !answer; ++i) {
      std::this_thread::sleep_for(10ms);
      ui.run_pending();
    }
    return answer;
  }
  std::string log_text() const { return testing::read_file(dir / "log"); }
};

TEST_F(CommandFixture, UnknownNamesAreRejectedAsSent) {
  EXPECT_EQ(call("Get_Settings")->error(), "command Get_Settings not found");
  EXPECT_EQ(call("")->error(), "command  not found");
  EXPECT_EQ(log_text(), "");
}

TEST_F(CommandFixture, ArgumentsThatDoNotDecodeAreRejectedBeforeTheHandler) {
  const struct {
    const char* name;
    const char* args;
    const char* error;
  } cases[] = {
      {"set_panel_pinned", "{}",
       "invalid args `pinned` for command `set_panel_pinned`: missing required key pinned"},
      {"set_panel_pinned", R"({"pinned":"true"})",
       "invalid args `pinned` for command `set_panel_pinned`: expected a boolean, got a string"},
      {"set_panel_pinned", R"({"pinned":1})",
       "invalid args `pinned` for command `set_panel_pinned`: expected a boolean, got a number"},
      {"open_url", R"({"url":null})",
       "invalid args `url` for command `open_url`: expected a string, got null"},
      {"save_settings", "{}",
       "invalid args `settings` for command `save_settings`: missing required key settings"},
      {"start_gesture_control", "null",
       "invalid args `config` for command `start_gesture_control`: missing required key config"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name, Json::parse(c.args))->error(), c.error) << c.name << c.args;
  }
  EXPECT_FALSE(state.pinned());
  EXPECT_FALSE(std::filesystem::exists(settings.path()));
  EXPECT_TRUE(spawner.requests.empty());
}

TEST_F(CommandFixture, SynchronousCommandsAnswerWithinTheInvoke) {
  std::optional<Answer> answer;
  commands.invoke("set_panel_pinned", Json{{"pinned", true}}, [&](Answer a) { answer = a; });
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->value.is_null());
  EXPECT_TRUE(state.pinned());

  EXPECT_EQ(call("get_settings")->value, SettingsStore::defaults());
  EXPECT_TRUE(call("save_settings", Json{{"settings", Json{{"mode", "scroll"}}}})->ok);
  EXPECT_EQ(call("get_settings")->value["mode"], "scroll");
  EXPECT_EQ(call("get_log_path")->value, (dir / "log").string());
  EXPECT_EQ(call("is_gesture_control_running")->value, false);
  EXPECT_EQ(call("stop_gesture_control")->error(), "No process running");
  // Extra arguments are not looked at.
  EXPECT_TRUE(call("hide_panel", Json{{"unused", 1}})->value.is_null());
  EXPECT_TRUE(call("hide_panel")->value.is_null());
  EXPECT_EQ(panel.hides, 2);
  // The page's word that it has drawn itself reaches the panel, and only that.
  EXPECT_TRUE(call("page_ready")->value.is_null());
  EXPECT_EQ(panel.readies, 1);
  EXPECT_EQ(panel.hides, 2);
}

TEST_F(CommandFixture, AsynchronousAnswersArriveThroughTheUiThread) {
  std::optional<Answer> answer;
  commands.invoke("start_gesture_control", Json{{"config", nullptr}},
                  [&](Answer a) { answer = a; });
  EXPECT_FALSE(answer);  // not within the invoke
  for (int i = 0; i < 500 && !answer; ++i) {
    std::this_thread::sleep_for(10ms);
    ui.run_pending();
  }
  ASSERT_TRUE(answer);
  EXPECT_THAT(answer->error(), StartsWith("Python executable not found. Checked:"));
  EXPECT_THAT(log_text(), HasSubstr("[DEBUG] Config received: null"));
}

TEST_F(CommandFixture, OpenUrlOpensOnlyTheGuideThroughXdgOpen) {
  const auto answer = call("open_url", Json{{"url", kGuideUrl}});
  EXPECT_EQ(answer->value, "Opened URL: " + std::string(kGuideUrl));
  ASSERT_EQ(spawner.requests.size(), 1u);
  EXPECT_EQ(spawner.requests[0].program, "xdg-open");
  EXPECT_TRUE(spawner.requests[0].search_path);
  EXPECT_EQ(spawner.requests[0].args, std::vector<std::string>{std::string(kGuideUrl)});
  EXPECT_FALSE(spawner.requests[0].capture_output);
  EXPECT_THAT(log_text(), HasSubstr("[INFO] Opening URL: " + std::string(kGuideUrl)));
  EXPECT_THAT(log_text(),
              HasSubstr("[SUCCESS] Successfully opened URL: " + std::string(kGuideUrl)));

  for (const std::string url :
       {"file:///etc/passwd", "-x", "javascript:alert(1)", "https://corvanti.ai/user_guide.html\n",
        "http://corvanti.ai/user_guide.html", "https://evil.example/user_guide.html", "ssh://host",
        "/usr/bin/xterm"}) {
    EXPECT_THAT(call("open_url", Json{{"url", url}})->error(),
                StartsWith("Failed to open URL: only the user guide's address"))
        << url;
  }
  EXPECT_EQ(spawner.requests.size(), 1u);
}

TEST_F(CommandFixture, OpenUrlThatCannotStartTheOpener) {
  spawner.fail = true;
  const auto before = log_text().size();
  EXPECT_EQ(call("open_url", Json{{"url", kGuideUrl}})->error(),
            "Failed to open URL: No such file or directory");
  EXPECT_THAT(log_text().substr(before), Not(HasSubstr("ERROR")));
}

TEST_F(CommandFixture, QuitStopsTheEngineExitsWithZeroAndNeverAnswers) {
  std::optional<Answer> answer;
  commands.invoke("quit_app", Json::object(), [&](Answer a) { answer = a; });
  EXPECT_FALSE(answer);
  EXPECT_EQ(exit.statuses, std::vector<int>{0});
  EXPECT_THAT(log_text(), HasSubstr("[INFO] Quit requested from the panel"));
}

}  // namespace
}  // namespace corvanti
