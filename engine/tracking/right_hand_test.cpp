#include "engine/tracking/right_hand.hpp"

#include <gtest/gtest.h>

#include "engine/testing/tracking_fakes.hpp"

namespace gestrix {
namespace {

using testing::hand_at;
using testing::RecordingLog;

TEST(ChooseRightHand, PicksTheMostConfidentRealRightHandAboveThreshold) {
  struct Case {
    std::vector<LandmarkHand> hands;
    bool flip;
    std::optional<std::size_t> expected;
  };
  const auto h = [](const char* label, double score) { return hand_at(0, 0, 1, 1, label, score); };
  const std::vector<Case> cases = {
      {{}, false, std::nullopt},
      {{h("Right", 0.7)}, false, std::nullopt},          // exactly 0.7 is not enough
      {{h("Right", 0.92), h("Right", 0.95)}, false, 1},  // most confident
      {{h("Right", 0.95), h("Right", 0.95)}, false, 0},  // earliest on ties
      {{h("Left", 0.9), h("Right", 0.99)}, true, 0},     // flipped camera swaps labels
      {{h("right", 0.99), h("Unknown", 0.99)}, false, std::nullopt},
      {{h("Left", 0.99), h("Right", 0.71)}, false, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RecordingLog log;
    EXPECT_EQ(choose_right_hand(cases[i].hands, cases[i].flip, log), cases[i].expected) << i;
  }
}

TEST(ChooseRightHand, WritesItsSelectionDetailAtDebug) {
  RecordingLog log;
  choose_right_hand({hand_at(0, 0, 1, 1, "Left", 0.9)}, true, log);
  ASSERT_EQ(log.all(),
            (std::vector<std::string>{"Flipped mode: MediaPipe 'Left' -> Real world Right",
                                      "Right hand candidate found at index 0 with confidence 0.90",
                                      "Selected best right hand with confidence 0.90"}));
  EXPECT_TRUE(log.written().empty());

  RecordingLog miss;
  choose_right_hand({hand_at(0, 0, 1, 1, "Right", 0.7)}, false, miss);
  EXPECT_EQ(miss.all().back(), "No right hand candidates found");
  EXPECT_EQ(miss.all().front(), "Normal mode: MediaPipe 'Right' -> Real world Right");
}

// A log whose debug level the test switches, as a host changes its logger's.
class LevelLog : public RecordingLog {
 public:
  bool debug_on = false;
  int asked = 0;
  bool enabled(LogLevel level) override {
    ++asked;
    return level != LogLevel::kDebug || debug_on;
  }
};

TEST(ChooseRightHand, BuildsNoDetailWhileDebugIsOffAndFollowsALevelChange) {
  const std::vector<LandmarkHand> hands = {hand_at(0, 0, 1, 1, "Left", 0.9),
                                           hand_at(0, 0, 1, 1, "Right", 0.95)};
  LevelLog log;
  EXPECT_EQ(choose_right_hand(hands, false, log), 1u);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(log.asked, 1);  // once a frame, not once a line
  log.debug_on = true;
  EXPECT_EQ(choose_right_hand(hands, false, log), 1u);
  EXPECT_EQ(log.all(),
            (std::vector<std::string>{"Normal mode: MediaPipe 'Left' -> Real world Left",
                                      "Normal mode: MediaPipe 'Right' -> Real world Right",
                                      "Right hand candidate found at index 1 with confidence 0.95",
                                      "Selected best right hand with confidence 0.95"}));
  log.debug_on = false;
  log.lines.clear();
  choose_right_hand(hands, false, log);
  EXPECT_TRUE(log.lines.empty());
}

TEST(FirstRightHand, IgnoresTheScore) {
  EXPECT_EQ(first_right_hand({hand_at(0, 0, 1, 1, "Left", 0.9), hand_at(0, 0, 1, 1, "Right", 0.5)},
                             false),
            1u);
  EXPECT_EQ(first_right_hand({hand_at(0, 0, 1, 1, "Right", 0.9)}, true), std::nullopt);
}

TEST(MaskRect, SpansThePointsGrownByTheMarginAndKeptOnTheFrame) {
  struct Case {
    double x0, y0, x1, y1;
    int margin, width, height;
    cv::Rect expected;  // inclusive corners (x1, y1)-(x2, y2) as (x1, y1, w, h)
  };
  const std::vector<Case> cases = {
      {0.25, 0.25, 0.5, 0.75, 40, 640, 480, cv::Rect(cv::Point(120, 80), cv::Point(361, 401))},
      {0.9, 0.2, 1.02, 0.3, 40, 640, 480, cv::Rect(cv::Point(536, 56), cv::Point(640, 185))},
      {-0.05, -0.1, 0.1, 0.1, 40, 640, 480, cv::Rect(cv::Point(0, 0), cv::Point(105, 89))},
      {0.25, 0.25, 0.5, 0.75, 0, 640, 480, cv::Rect(cv::Point(160, 120), cv::Point(321, 361))},
      // The frame's own size sets the scale.
      {0.25, 0.25, 0.5, 0.75, 40, 1280, 720, cv::Rect(cv::Point(280, 140), cv::Point(681, 581))},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(mask_rect(hand_at(c.x0, c.y0, c.x1, c.y1, "Left", 0.9).landmarks, c.margin, c.width,
                        c.height),
              c.expected)
        << i;
  }
}

TEST(MaskNonRightHands, BlacksOutOnlyTheOtherHandsWhateverTheirScore) {
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(200, 200, 200));
  const std::vector<LandmarkHand> hands = {
      hand_at(0.1, 0.1, 0.2, 0.2, "Left", 0.3),    // other hand, low score: hidden
      hand_at(0.6, 0.6, 0.7, 0.7, "Right", 0.5),   // real right hand, any score: spared
      hand_at(0.6, 0.1, 0.7, 0.2, "Other", 0.99),  // unknown label: hidden
  };
  mask_non_right_hands(frame, hands, false);
  EXPECT_EQ(frame.at<cv::Vec3b>(72, 96), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(frame.at<cv::Vec3b>(300, 416), cv::Vec3b(200, 200, 200));
  EXPECT_EQ(frame.at<cv::Vec3b>(72, 416), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(frame.at<cv::Vec3b>(470, 10), cv::Vec3b(200, 200, 200));

  cv::Mat flipped(480, 640, CV_8UC3, cv::Scalar(200, 200, 200));
  mask_non_right_hands(flipped, hands, true);
  EXPECT_EQ(flipped.at<cv::Vec3b>(72, 96), cv::Vec3b(200, 200, 200));
  EXPECT_EQ(flipped.at<cv::Vec3b>(300, 416), cv::Vec3b(0, 0, 0));
}

TEST(HandMatching, UsesTheFrameSizeAndTheEarliestOfEqualDistances) {
  const LandmarkHand hand = hand_at(0.5, 0.5, 0.5, 0.5, "Right", 0.9);
  EXPECT_EQ(hand_centroid_px(hand.landmarks, 1280, 720), cv::Point(640, 360));
  EXPECT_EQ(hand_centroid_px(hand.landmarks, 640, 480), cv::Point(320, 240));

  std::vector<DetectedHand> found(3);
  found[0].center = {100, 100};
  found[1].center = {650, 360};
  found[2].center = {630, 360};
  EXPECT_EQ(nearest_hand(found, {640, 360}), 1u);
  EXPECT_EQ(nearest_hand({}, {640, 360}), std::nullopt);
}

}  // namespace
}  // namespace gestrix
