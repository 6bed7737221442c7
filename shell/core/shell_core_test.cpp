#include "shell/core/shell_core.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "shell/core/instance_probe.hpp"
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

struct ShellFixture : ::testing::Test {
  TempDir dir;
  CapturedFd out{dir / "o"};
  CapturedFd err{dir / "e"};
  FakeUi ui;
  FakePanel panel;
  RecordingExit exit;
  Shell shell{ShellPorts{ui, panel, system_clock(), posix_spawner(), exit}, [&] {
                ShellOptions options;
                options.log_file = dir / "corvanti_debug.log";
                options.settings_file = dir / ".corvanti_settings.json";
                options.instance_port = 0;
                options.engine.resources_dir = dir / "Resources";
                options.out_fd = out.fd();
                options.err_fd = err.fd();
                return options;
              }()};
};

TEST_F(ShellFixture, BannerComesFirstAndTheLogPathGoesToBothConsoleStreamsOnly) {
  shell.log_start_banner();
  const std::string file = testing::read_file(dir / "corvanti_debug.log");
  const std::string rule(40, '=');
  EXPECT_THAT(file, StartsWith("["));
  EXPECT_THAT(file, HasSubstr("] [INFO] " + rule + "\n"));
  EXPECT_THAT(file, HasSubstr("] [INFO]     CORVANTI AI APPLICATION STARTING    \n"));
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3);
  EXPECT_THAT(file, ::testing::Not(HasSubstr("Log file location")));

  const std::string printed =
      "📝 Log file location: \"" + (dir / "corvanti_debug.log").string() + "\"\n";
  EXPECT_THAT(out.text(), HasSubstr(printed));
  EXPECT_EQ(err.text(), printed);

  std::optional<Answer> answer;
  shell.commands().invoke("get_log_path", Json::object(), [&](Answer a) { answer = a; });
  EXPECT_EQ("📝 Log file location: " + quoted_form(answer->value.get<std::string>()) + "\n",
            printed);
}

// The listener is served by the default main context (the GTK main loop in
// the program), turned here by the test's thread.
TEST_F(ShellFixture, ListenerRaisesThroughTheGivenHook) {
  int raised = 0;
  ASSERT_TRUE(shell.start_instance_listener([&] { ++raised; }));
  auto asked = std::async(std::launch::async, [port = shell.instance_port()] {
    return probe_running_instance(port).shown();
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((raised == 0 || asked.wait_for(0s) != std::future_status::ready) &&
         std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(asked.get());
  EXPECT_EQ(raised, 1);
}

TEST_F(ShellFixture, QuitEndsWithStatusZero) {
  shell.quit();
  EXPECT_EQ(exit.statuses, std::vector<int>{0});
}

}  // namespace
}  // namespace corvanti
