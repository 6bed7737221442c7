#include "shell/core/engine_args.hpp"

#include <gtest/gtest.h>

namespace corvanti {
namespace {

std::vector<std::string> defaults_with(std::string_view flag, std::string value) {
  std::vector<std::string> words{"--camera",
                                 "0",
                                 "--mode",
                                 "navigate",
                                 "--swipe-target",
                                 "slides",
                                 "--swipe-axis",
                                 "horizontal",
                                 "--zoom-sensitivity",
                                 "3",
                                 "--drag-sensitivity",
                                 "3",
                                 "--scroll-sensitivity",
                                 "3",
                                 "--swipe-sensitivity",
                                 "3",
                                 "--activation",
                                 "classic",
                                 "--deactivation",
                                 "thumb_tuck"};
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
    if (words[i] == flag) words[i + 1] = std::move(value);
  }
  return words;
}

TEST(EngineArgs, TableOfSettingsObjects) {
  const struct {
    const char* config;
    const char* flag;
    const char* value;
  } cases[] = {
      // Every word accepted as it stands.
      {R"({"mode":"swipe"})", "--mode", "swipe"},
      {R"({"mode":"scroll"})", "--mode", "scroll"},
      {R"({"swipe_target":"reels"})", "--swipe-target", "reels"},
      {R"({"swipe_axis":"vertical"})", "--swipe-axis", "vertical"},
      {R"({"activation":"palm_hold"})", "--activation", "palm_hold"},
      {R"({"activation":"victory_hold"})", "--activation", "victory_hold"},
      {R"({"deactivation":"pinky_hold"})", "--deactivation", "pinky_hold"},
      {R"({"deactivation":"back_of_hand"})", "--deactivation", "back_of_hand"},
      {R"({"camera":"Mobile"})", "--camera", "1"},
      // Case, blanks, other types and unknown words take the default.
      {R"({"mode":"Swipe"})", "--mode", "navigate"},
      {R"({"mode":" swipe"})", "--mode", "navigate"},
      {R"({"mode":["swipe"]})", "--mode", "navigate"},
      {R"({"swipe_target":"slides; rm -rf ~"})", "--swipe-target", "slides"},
      {R"({"swipe_axis":"--camera"})", "--swipe-axis", "horizontal"},
      {R"({"activation":"thumb_tuck"})", "--activation", "classic"},
      {R"({"deactivation":"classic"})", "--deactivation", "thumb_tuck"},
      {R"({"deactivation":null})", "--deactivation", "thumb_tuck"},
      {R"({"camera":"mobile"})", "--camera", "0"},
      {R"({"camera":"Webcam"})", "--camera", "0"},
      {R"({"camera":1})", "--camera", "0"},
      // Dials: only a JSON integer 1 to 5.
      {R"({"zoom_sensitivity":5})", "--zoom-sensitivity", "5"},
      {R"({"drag_sensitivity":1})", "--drag-sensitivity", "1"},
      {R"({"scroll_sensitivity":4})", "--scroll-sensitivity", "4"},
      {R"({"swipe_sensitivity":2})", "--swipe-sensitivity", "2"},
      {R"({"zoom_sensitivity":5.0})", "--zoom-sensitivity", "3"},
      {R"({"zoom_sensitivity":4.6})", "--zoom-sensitivity", "3"},
      {R"({"zoom_sensitivity":5e0})", "--zoom-sensitivity", "3"},
      {R"({"zoom_sensitivity":"5"})", "--zoom-sensitivity", "3"},
      {R"({"zoom_sensitivity":true})", "--zoom-sensitivity", "3"},
      {R"({"zoom_sensitivity":0})", "--zoom-sensitivity", "3"},
      {R"({"zoom_sensitivity":6})", "--zoom-sensitivity", "3"},
      {R"({"zoom_sensitivity":-1})", "--zoom-sensitivity", "3"},
      {R"({"zoom_sensitivity":18446744073709551615})", "--zoom-sensitivity", "3"},
      {R"({"zoom_sensitivity":-9223372036854775808})", "--zoom-sensitivity", "3"},
      // Ignored keys and objects that are not objects.
      {R"({"autostart":true,"theme":"dark"})", "--mode", "navigate"},
      {R"(["mode","swipe"])", "--mode", "navigate"},
      {R"("swipe")", "--mode", "navigate"},
      {"null", "--mode", "navigate"},
      {"42", "--zoom-sensitivity", "3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_engine_args(Json::parse(c.config)).flags(), defaults_with(c.flag, c.value))
        << c.config;
  }
}

TEST(EngineArgs, WholeObjectKeepsFlagOrder) {
  const auto config = Json::parse(R"({"deactivation":"pinky_hold","camera":"Mobile",
      "swipe_sensitivity":1,"mode":"scroll","swipe_axis":"vertical","swipe_target":"reels",
      "zoom_sensitivity":2,"drag_sensitivity":4,"scroll_sensitivity":5,
      "activation":"victory_hold"})");
  EXPECT_EQ(map_engine_args(config).flags(), (std::vector<std::string>{"--camera",
                                                                       "1",
                                                                       "--mode",
                                                                       "scroll",
                                                                       "--swipe-target",
                                                                       "reels",
                                                                       "--swipe-axis",
                                                                       "vertical",
                                                                       "--zoom-sensitivity",
                                                                       "2",
                                                                       "--drag-sensitivity",
                                                                       "4",
                                                                       "--scroll-sensitivity",
                                                                       "5",
                                                                       "--swipe-sensitivity",
                                                                       "1",
                                                                       "--activation",
                                                                       "victory_hold",
                                                                       "--deactivation",
                                                                       "pinky_hold"}));
}

TEST(EngineArgs, CameraNameForTheLog) {
  EXPECT_EQ(map_engine_args(Json::parse(R"({"camera":"Mobile"})")).camera_name, "Mobile");
  EXPECT_EQ(map_engine_args(Json::parse(R"({"camera":"mobile"})")).camera_name, "mobile");
  EXPECT_EQ(map_engine_args(Json::parse(R"({})")).camera_name, "Webcam");
  EXPECT_EQ(map_engine_args(Json::parse(R"({"camera":7})")).camera_name, "Webcam");
}

}  // namespace
}  // namespace corvanti
