#include "engine/config/tables.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace gestrix {
namespace {

template <typename Table>
std::vector<std::string> ids(const Table& table) {
  std::vector<std::string> out;
  for (const auto& entry : table) out.emplace_back(entry.id);
  return out;
}

using Ids = std::vector<std::string>;

TEST(Tables, IdsInOrder) {
  Ids poses;
  for (const auto& pose : kPoses) poses.emplace_back(pose.id);
  EXPECT_EQ(poses, (Ids{"open_palm", "thumb_only", "thumb_index", "four_up", "three_up", "victory",
                        "pinky_only", "fist"}));
  EXPECT_EQ(ids(kActivationGestures), (Ids{"classic", "palm_hold", "victory_hold"}));
  EXPECT_EQ(ids(kDeactivationGestures), (Ids{"thumb_tuck", "pinky_hold", "back_of_hand"}));
  EXPECT_EQ(ids(kControlModes), (Ids{"navigate", "swipe", "scroll"}));
  EXPECT_EQ(ids(kSwipeTargets), (Ids{"slides", "reels"}));
  EXPECT_EQ(ids(kSwipeAxes), (Ids{"horizontal", "vertical"}));
  EXPECT_EQ(ids(kSwipeTuning), ids(kSwipeTargets));
}

TEST(Tables, GestureEntries) {
  struct Row {
    const GestureEntry& entry;
    std::string label;
    Ids steps;
    double hold;
    std::string facing;
    bool still;
  };
  const Row rows[] = {
      {kActivationGestures[0],
       "Thumb → L → Open palm",
       {"thumb_only", "thumb_index", "open_palm"},
       0.0,
       "",
       false},
      {kActivationGestures[1], "Hold an open palm", {"open_palm"}, 1.2, "", false},
      {kActivationGestures[2], "Hold a peace sign", {"victory"}, 1.0, "", false},
      {kDeactivationGestures[0],
       "Open palm → tuck thumb, hold",
       {"open_palm", "four_up"},
       1.0,
       "",
       false},
      {kDeactivationGestures[1], "Hold pinky out", {"pinky_only"}, 1.0, "", false},
      {kDeactivationGestures[2],
       "Turn hand away, tuck thumb, hold still",
       {"four_up"},
       0.8,
       "back",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.entry.id));
    EXPECT_EQ(row.entry.label, row.label);
    EXPECT_EQ(Ids(row.entry.steps.begin(), row.entry.steps.end()), row.steps);
    EXPECT_EQ(row.entry.hold, row.hold);
    EXPECT_EQ(row.entry.facing, row.facing);
    EXPECT_EQ(row.entry.still, row.still);
  }
}

TEST(Tables, Invariants) {
  for (const auto* table : {&kActivationGestures, &kDeactivationGestures}) {
    for (const auto& gesture : *table) {
      for (auto step : gesture.steps) EXPECT_NE(find_pose(step), nullptr) << step;
    }
  }
  EXPECT_NE(find_entry(kActivationGestures, kDefaultActivation), nullptr);
  EXPECT_NE(find_entry(kDeactivationGestures, kDefaultDeactivation), nullptr);
  EXPECT_NE(find_entry(kControlModes, kDefaultMode), nullptr);
  EXPECT_NE(find_entry(kSwipeTargets, kDefaultSwipeTarget), nullptr);
  EXPECT_NE(find_entry(kSwipeAxes, kDefaultSwipeAxis), nullptr);
  EXPECT_LE(kSensitivityMin, kDefaultSensitivity);
  EXPECT_LE(kDefaultSensitivity, kSensitivityMax);
  std::set<std::string_view> apps;
  for (const auto& entry : kZoomMethods) apps.insert(entry.app_id);
  EXPECT_EQ(apps.size(), kZoomMethods.size()) << "zoom method ids are unique";
}

TEST(Tables, ZoomMethodsSplitAsListed) {
  int keys = 0;
  for (const auto& entry : kZoomMethods) keys += entry.method == ZoomMethod::kKeys;
  EXPECT_EQ(kZoomMethods.size(), 60u);
  EXPECT_EQ(keys, 24);
  EXPECT_EQ(kZoomMethods.front().app_id, "com.electron.realtimeboard");
  EXPECT_EQ(kZoomMethods[33].app_id, "chatgpt.exe");
  EXPECT_EQ(kZoomMethods.back().app_id, "notion");
}

TEST(Tables, UnknownIdsTakeTheDefault) {
  EXPECT_EQ(entry_of(from_word_or("zoom", kDefaultControlMode)).id, "navigate");
  EXPECT_EQ(entry_of(from_word_or("scroll", kDefaultControlMode)).label, "Scroll");
  EXPECT_EQ(entry_of(from_word_or("", kDefaultActivationGesture)).id, "classic");
  EXPECT_EQ(entry_of(from_word_or("victory_hold", kDefaultActivationGesture)).hold, 1.0);
  EXPECT_EQ(entry_of(from_word_or("Back_of_hand", kDefaultDeactivationGesture)).id, "thumb_tuck");
  EXPECT_EQ(entry_of(from_word_or("reels", kDefaultTarget)).next_emoji, "👇");
  EXPECT_EQ(entry_of(from_word_or("feeds", kDefaultTarget)).id, "slides");
  EXPECT_EQ(entry_of(from_word_or("diagonal", kDefaultAxis)).id, "horizontal");
  EXPECT_EQ(swipe_tuning_of(SwipeTarget::kReels).floor, 0.075);
  EXPECT_EQ(swipe_tuning_of(SwipeTarget::kSlides).spans, 0.75);
}

// Every enum's words are its table's ids in the enum's order, and the two
// conversions are each other's inverse.
template <class E>
void expect_round_trip(std::initializer_list<std::pair<E, std::string_view>> words) {
  EXPECT_EQ(WordsOf<E>::table.size(), words.size());
  for (const auto& [value, word] : words) {
    EXPECT_EQ(to_word(value), word);
    EXPECT_EQ(from_word<E>(word), value) << word;
  }
}

TEST(Tables, WordsOfEachEnum) {
  expect_round_trip<ControlMode>({{ControlMode::kNavigate, "navigate"},
                                  {ControlMode::kSwipe, "swipe"},
                                  {ControlMode::kScroll, "scroll"}});
  expect_round_trip<SwipeTarget>(
      {{SwipeTarget::kSlides, "slides"}, {SwipeTarget::kReels, "reels"}});
  expect_round_trip<Axis>({{Axis::kHorizontal, "horizontal"}, {Axis::kVertical, "vertical"}});
  expect_round_trip<ActivationGesture>({{ActivationGesture::kClassic, "classic"},
                                        {ActivationGesture::kPalmHold, "palm_hold"},
                                        {ActivationGesture::kVictoryHold, "victory_hold"}});
  expect_round_trip<DeactivationGesture>({{DeactivationGesture::kThumbTuck, "thumb_tuck"},
                                          {DeactivationGesture::kPinkyHold, "pinky_hold"},
                                          {DeactivationGesture::kBackOfHand, "back_of_hand"}});
  expect_round_trip<ZoomMethod>({{ZoomMethod::kScroll, "scroll"}, {ZoomMethod::kKeys, "keys"}});
  expect_round_trip<Flip>({{Flip::kUp, "up"}, {Flip::kDown, "down"}});
  expect_round_trip<SwipeDirection>(
      {{SwipeDirection::kPrev, "prev"}, {SwipeDirection::kNext, "next"}});
  expect_round_trip<HandSide>({{HandSide::kPalm1, "palm1"},
                               {HandSide::kBack1, "back1"},
                               {HandSide::kPalm2, "palm2"},
                               {HandSide::kBack2, "back2"}});
  expect_round_trip<SwipeDisplay>(
      {{SwipeDisplay::kOverlay, "overlay"}, {SwipeDisplay::kRail, "taskbar"}});
  expect_round_trip<Facing>({{Facing::kPalm, "palm"}, {Facing::kBack, "back"}});
  expect_round_trip<RailSlot>({{RailSlot::kHand, "hand"}, {RailSlot::kSwipe, "swipe"}});
  EXPECT_EQ(kDefaultMode, "navigate");
  EXPECT_EQ(kDefaultSwipeTarget, "slides");
  EXPECT_EQ(kDefaultSwipeAxis, "horizontal");
  EXPECT_EQ(kDefaultActivation, "classic");
  EXPECT_EQ(kDefaultDeactivation, "thumb_tuck");
}

TEST(Tables, SpecOfEntry) {
  const GestureSpec classic = spec_of(kActivationGestures[0]);
  EXPECT_EQ(classic.label, "Thumb → L → Open palm");
  EXPECT_EQ(classic.steps.size(), 3u);
  EXPECT_EQ(classic.steps.front(), PoseId::kThumbOnly);
  EXPECT_EQ(classic.facing, FacingGate::kNone);
  const GestureSpec back = spec_of(kDeactivationGestures[2]);
  EXPECT_EQ(back.facing, FacingGate::kBack);
  EXPECT_TRUE(back.still);
}

// A gesture's facing word as a gate, and which hands each gate lets through:
// a side the engine does not know lets none through.
TEST(Tables, FacingGates) {
  const struct {
    const char* word;
    FacingGate gate;
    bool palm, back;
  } cases[] = {{"", FacingGate::kNone, true, true},
               {"palm", FacingGate::kPalm, true, false},
               {"back", FacingGate::kBack, false, true},
               {"Back", FacingGate::kUnknown, false, false},
               {"sideways", FacingGate::kUnknown, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(facing_gate_of(c.word), c.gate);
    EXPECT_EQ(gate_passes(c.gate, Facing::kPalm), c.palm);
    EXPECT_EQ(gate_passes(c.gate, Facing::kBack), c.back);
  }
}

TEST(Tables, WordsAreExact) {
  EXPECT_EQ(from_word<ZoomMethod>("scroll"), ZoomMethod::kScroll);
  EXPECT_EQ(from_word<ZoomMethod>("keys"), ZoomMethod::kKeys);
  EXPECT_FALSE(from_word<ZoomMethod>("Keys"));
  EXPECT_FALSE(from_word<ZoomMethod>("keys "));
  EXPECT_FALSE(from_word<ControlMode>("Navigate"));
  EXPECT_FALSE(from_word<SwipeTarget>("Reels"));
  EXPECT_FALSE(from_word<RailSlot>(""));
  EXPECT_EQ(to_word(ZoomMethod::kKeys), "keys");
}

}  // namespace
}  // namespace gestrix
