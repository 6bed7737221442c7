// The Qt platform the preview starts on, whatever QT_QPA_PLATFORM a desktop
// exports, and the check that its plugin loads before Qt would abort.
#include "engine/adapters/qt_platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace gestrix {
namespace {

struct ChoiceCase {
  const char* label;
  const char* requested;  // nullptr: unset
  PreviewPlatform chosen;
};

class PreviewPlatformChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(PreviewPlatformChoice, IsX11OrAPlatformThatDrawsNowhere) {
  EXPECT_EQ(choose_preview_platform(GetParam().requested), GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewPlatformChoice,
    testing::Values(
        // Qt's own default here is X11: nothing to change.
        ChoiceCase{"unset", nullptr, {"xcb", std::nullopt}},
        ChoiceCase{"empty", "", {"xcb", std::nullopt}},
        ChoiceCase{"xcb", "xcb", {"xcb", std::nullopt}},
        ChoiceCase{"xcb_any_case", "XCB", {"xcb", std::nullopt}},
        ChoiceCase{"xcb_with_options", "xcb:nograb", {"xcb", std::nullopt}},
        ChoiceCase{"offscreen", "offscreen", {"offscreen", std::nullopt}},
        ChoiceCase{"minimal", "minimal", {"minimal", std::nullopt}},
        // Another display system's, or none Qt has: X11.
        ChoiceCase{"wayland", "wayland", {"xcb", "xcb"}},
        ChoiceCase{"wayland_egl", "wayland-egl", {"xcb", "xcb"}},
        ChoiceCase{"made_up", "nosuchplatform", {"xcb", "xcb"}},
        ChoiceCase{"eglfs", "eglfs", {"xcb", "xcb"}},
        // Serves the window over the network to anyone who connects.
        ChoiceCase{"vnc", "vnc:size=800x600", {"xcb", "xcb"}},
        ChoiceCase{"xcb_as_an_option", "wayland:xcb", {"xcb", "xcb"}},
        ChoiceCase{"padded", " xcb", {"xcb", "xcb"}},
        ChoiceCase{"empty_entries", ";;", {"xcb", "xcb"}},
        // A list of fallbacks: the first usable entry alone, with its options,
        // so Qt does not first try (and complain about) the others.
        ChoiceCase{"fallback_to_xcb", "wayland;xcb", {"xcb", "xcb"}},
        ChoiceCase{"fallback_with_options", "wayland;xcb:nograb;offscreen", {"xcb", "xcb:nograb"}},
        ChoiceCase{"fallback_to_offscreen", "nosuchplatform;offscreen", {"offscreen", "offscreen"}},
        ChoiceCase{"xcb_first", "xcb;wayland", {"xcb", "xcb"}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Sets QT_QPA_PLATFORM_PLUGIN_PATH for one test and restores it afterwards.
class PluginPath {
 public:
  explicit PluginPath(const char* value) {
    if (const char* v = std::getenv(kName)) saved_ = v;
    if (value != nullptr) {
      setenv(kName, value, 1);
    } else {
      unsetenv(kName);
    }
  }
  ~PluginPath() {
    if (saved_) {
      setenv(kName, saved_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }
  PluginPath(const PluginPath&) = delete;
  PluginPath& operator=(const PluginPath&) = delete;

 private:
  static constexpr const char* kName = "QT_QPA_PLATFORM_PLUGIN_PATH";
  std::optional<std::string> saved_;
};

enum class Folder { kUnset, kEmpty, kMissing };

struct PluginCase {
  const char* label;
  Folder folder;  // what QT_QPA_PLATFORM_PLUGIN_PATH names
};

class PlatformPlugin : public testing::TestWithParam<PluginCase> {};

TEST_P(PlatformPlugin, ThoseThePreviewUsesLoadAndAMissingOneIsNamed) {
  namespace fs = std::filesystem;
  const fs::path empty = fs::path(testing::TempDir()) / "no_platform_plugins";
  fs::create_directories(empty);
  const std::string missing_folder = (empty / "missing").string();
  const PluginPath path(GetParam().folder == Folder::kUnset   ? nullptr
                        : GetParam().folder == Folder::kEmpty ? empty.c_str()
                                                              : missing_folder.c_str());
  // Qt also looks in its own folder, whatever the variable names.
  EXPECT_EQ(qt_platform_plugin_problem("xcb"), std::nullopt);
  EXPECT_EQ(qt_platform_plugin_problem("offscreen"), std::nullopt);
  const std::optional<std::string> missing = qt_platform_plugin_problem("nosuchplatform");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(
      missing->rfind("Qt's \"nosuchplatform\" platform plugin is not installed (looked in ", 0), 0u)
      << *missing;
  EXPECT_NE(missing->find("/platforms"), std::string::npos) << *missing;
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformPlugin,
                         testing::Values(PluginCase{"default_folders", Folder::kUnset},
                                         PluginCase{"empty_folder", Folder::kEmpty},
                                         PluginCase{"missing_folder", Folder::kMissing}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.label);
                         });

TEST(OpenCvWindows, AreQt5sOnThisSystem) {
  // Debian's OpenCV draws its windows with Qt 5; another build would make
  // the preview's focus protection (and this check) moot.
  EXPECT_TRUE(opencv_windows_use_qt5());
}

}  // namespace
}  // namespace gestrix
