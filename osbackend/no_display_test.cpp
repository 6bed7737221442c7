// The platform layer and the sink when no X server can be reached: clear
// errors and "none" answers, never a crash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "osbackend/x11_platform.hpp"
#include "osbackend/xtest_input.hpp"

namespace osbackend {
namespace {

using gestrix::ScrollResult;
using gestrix::ScrollUnit;

// Restores DISPLAY after a test changed it.
class DisplayEnv {
 public:
  DisplayEnv() {
    if (const char* d = std::getenv("DISPLAY")) saved_ = d;
  }
  ~DisplayEnv() {
    if (saved_) {
      setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// A display number nothing listens on.
constexpr const char* kNowhere = ":64999";

struct NoDisplayCase {
  const char* label;
  const char* display_env;  // nullptr: unset
  const char* message_part;
};

class NoDisplay : public testing::TestWithParam<NoDisplayCase> {
 protected:
  void SetUp() override {
    if (GetParam().display_env) {
      setenv("DISPLAY", GetParam().display_env, 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  DisplayEnv env_;
  std::shared_ptr<X11Connection> connection_ = std::make_shared<X11Connection>();
  X11Platform platform_{connection_};
  XTestInputSink sink_{connection_};
};

// Only lines are posted: any other word a host names, a case or a space
// apart included, is a unit the platform refuses (without asking a display).
TEST(ScrollUnitWords, OnlyLineIsALine) {
  const struct {
    const char* word;
    ScrollUnit unit;
  } cases[] = {{"line", ScrollUnit::kLine},
               {"pixel", ScrollUnit::kUnsupported},
               {"Line", ScrollUnit::kUnsupported},
               {"line ", ScrollUnit::kUnsupported},
               {"", ScrollUnit::kUnsupported}};
  for (const auto& c : cases) EXPECT_EQ(scroll_unit_of(c.word), c.unit) << '"' << c.word << '"';
  X11Platform platform{std::make_shared<X11Connection>()};
  EXPECT_EQ(platform.emit_scroll(1, 0, ScrollUnit::kUnsupported, false, 1), ScrollResult::kRefused);
}

TEST_P(NoDisplay, PlatformAnswersNone) {
  EXPECT_EQ(platform_.frontmost_app_id(), std::nullopt);
  EXPECT_EQ(platform_.mouse_left_pressed(), std::nullopt);
  EXPECT_EQ(platform_.emit_scroll(1, 0, ScrollUnit::kLine, false, 1), ScrollResult::kUnavailable);
  EXPECT_EQ(platform_.emit_scroll(0, 0, ScrollUnit::kLine, true, 1), ScrollResult::kUnavailable);
  EXPECT_FALSE(platform_.pin_window(0x400001));
  EXPECT_FALSE(platform_.never_focus(0x400001));
  EXPECT_EQ(platform_.zoom_modifier(), "ctrl");
}

TEST_P(NoDisplay, EverySinkCallThrowsAClearError) {
  const std::string part = GetParam().message_part;
  auto expect_error = [&](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const DisplayUnavailable& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  };
  expect_error([&] { sink_.press("left"); });
  expect_error([&] { sink_.chord("ctrl", "="); });
  expect_error([&] { sink_.key_down("ctrl"); });
  expect_error([&] { sink_.key_up("ctrl"); });
  expect_error([&] { sink_.wheel(-2); });
  expect_error([&] { sink_.button_down(kButtonLeft); });
}

TEST_P(NoDisplay, ErrorIsAnInputErrorForTheEngine) {
  EXPECT_THROW(sink_.press("left"), gestrix::InputError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoDisplay,
    testing::Values(NoDisplayCase{"unset", nullptr, "DISPLAY is not set"},
                    NoDisplayCase{"empty", "", "DISPLAY is not set"},
                    NoDisplayCase{"nowhere", kNowhere, "cannot open X display ':64999'"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(NoDisplayExplicit, NamedDisplayThatDoesNotAnswer) {
  auto connection = std::make_shared<X11Connection>(kNowhere);
  X11Platform platform(connection);
  XTestInputSink sink(connection);
  EXPECT_EQ(platform.emit_scroll(0, 3, ScrollUnit::kLine, false, 1), ScrollResult::kUnavailable);
  EXPECT_THROW(sink.press("right"), DisplayUnavailable);
}

}  // namespace
}  // namespace osbackend
