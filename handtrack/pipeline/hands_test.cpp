#include "handtrack/pipeline/hands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "handtrack/model/model.hpp"
#include "handtrack/pipeline/hand_detector.hpp"

namespace handtrack {
namespace {

Options options(int complexity, bool static_mode, int max_hands = 2) {
  Options o;
  o.model_complexity = complexity;
  o.static_image_mode = static_mode;
  o.max_num_hands = max_hands;
  o.models_dir = GESTRIX_MODELS_DIR;
  return o;
}

cv::Mat rgb_fixture(const std::string& name) {
  const cv::Mat bgr = cv::imread(std::string(GESTRIX_FIXTURES) + "/" + name);
  EXPECT_FALSE(bgr.empty()) << name;
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

TEST(Hands, RejectsOptionsOutOfRange) {
  const auto bad = [](auto change) {
    Options o = options(0, true);
    change(o);
    EXPECT_THROW(Hands{o}, std::invalid_argument);
  };
  bad([](Options& o) { o.max_num_hands = 0; });
  bad([](Options& o) { o.model_complexity = 2; });
  bad([](Options& o) { o.model_complexity = -1; });
  bad([](Options& o) { o.min_detection_confidence = 1.5f; });
  bad([](Options& o) { o.min_tracking_confidence = -0.1f; });
  bad([](Options& o) { o.min_tracking_confidence = NAN; });
  bad([](Options& o) { o.num_threads = 0; });
}

TEST(Hands, MissingModelsAreAModelError) {
  Options o = options(0, true);
  o.models_dir = (std::filesystem::temp_directory_path() / "no-such-models-here").string();
  EXPECT_THROW(Hands{o}, ModelError);
}

TEST(Hands, RejectsImagesItCannotRead) {
  Hands hands(options(0, true));
  EXPECT_THROW(hands.process(cv::Mat()), std::invalid_argument);
  EXPECT_THROW(hands.process(cv::Mat(10, 10, CV_8UC1)), std::invalid_argument);
  EXPECT_THROW(hands.process(cv::Mat(10, 10, CV_8UC4)), std::invalid_argument);
  EXPECT_THROW(hands.process(cv::Mat(10, 10, CV_32FC3)), std::invalid_argument);
  // Tiny images are fine: nothing is found on them.
  EXPECT_TRUE(hands.process(cv::Mat(1, 1, CV_8UC3, cv::Scalar(0, 0, 0))).empty());
  EXPECT_TRUE(hands.process(cv::Mat(1, 700, CV_8UC3, cv::Scalar(90, 90, 90))).empty());
}

TEST(Hands, FindsTheHandAndItsSide) {
  for (int complexity : {0, 1}) {
    Hands hands(options(complexity, true));
    const std::vector<Hand> found = hands.process(rgb_fixture("index_up__hagrid_one.jpg"));
    ASSERT_EQ(found.size(), 1u) << complexity;
    EXPECT_EQ(found[0].label, "Right");
    EXPECT_GT(found[0].score, 0.9f);
    // The index fingertip is above its knuckle, the wrist below both.
    EXPECT_LT(found[0].landmarks[8].y, found[0].landmarks[5].y);
    EXPECT_GT(found[0].landmarks[0].y, found[0].landmarks[5].y);
    EXPECT_TRUE(hands.process(rgb_fixture("negative_face__mp_sergey.jpg")).empty());
  }
}

TEST(Hands, VideoModeTracksWithoutThePalmDetector) {
  Hands hands(options(0, false, 1));
  const cv::Mat hand = rgb_fixture("open_palm__hagrid_palm.jpg");
  const cv::Mat none(hand.size(), CV_8UC3, cv::Scalar(128, 128, 128));
  ASSERT_EQ(hands.process(hand).size(), 1u);
  EXPECT_EQ(hands.palm_runs(), 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(hands.process(hand).size(), 1u);
  EXPECT_EQ(hands.palm_runs(), 1);
  // The hand leaves: its presence drops and the next frames search again.
  EXPECT_TRUE(hands.process(none).empty());
  EXPECT_EQ(hands.palm_runs(), 1);
  EXPECT_TRUE(hands.process(none).empty());
  EXPECT_EQ(hands.palm_runs(), 2);
  ASSERT_EQ(hands.process(hand).size(), 1u);
  EXPECT_EQ(hands.palm_runs(), 3);
  hands.reset();
  ASSERT_EQ(hands.process(hand).size(), 1u);
  EXPECT_EQ(hands.palm_runs(), 4);
}

TEST(Hands, SearchesWhileFewerHandsThanWantedAreTracked) {
  Hands hands(options(0, false, 2));
  const cv::Mat hand = rgb_fixture("open_palm__hagrid_palm.jpg");
  for (int i = 0; i < 3; ++i) {
    const std::vector<Hand> found = hands.process(hand);
    // The palm found again on the tracked hand is the same hand, not a second.
    ASSERT_EQ(found.size(), 1u) << i;
  }
  EXPECT_EQ(hands.palm_runs(), 3);
}

TEST(Hands, StaticModeSearchesEveryFrame) {
  Hands hands(options(0, true, 1));
  const cv::Mat hand = rgb_fixture("open_palm__hagrid_palm.jpg");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(hands.process(hand).size(), 1u);
  EXPECT_EQ(hands.palm_runs(), 3);
}

TEST(Hands, TwoHandsAtMostAsMany) {
  const cv::Mat two = rgb_fixture("two_hands_heart__hagrid_heart2.jpg");
  EXPECT_EQ(Hands(options(0, true, 2)).process(two).size(), 2u);
  EXPECT_EQ(Hands(options(0, true, 1)).process(two).size(), 1u);
}

TEST(Hands, ReconfiguredInPlaceWhileTheModelsStayTheSame) {
  const cv::Mat two = rgb_fixture("two_hands_heart__hagrid_heart2.jpg");
  Hands hands(options(0, false, 1));
  ASSERT_EQ(hands.process(two).size(), 1u);
  // A new hand limit is taken in place and forgets the tracked hand, so the
  // next frame searches and finds both.
  ASSERT_TRUE(hands.reconfigure(options(0, false, 2)));
  EXPECT_EQ(hands.options().max_num_hands, 2);
  EXPECT_EQ(hands.process(two).size(), 2u);
  EXPECT_EQ(hands.palm_runs(), 2);
  // Other models cannot be taken in place; out of range changes nothing.
  EXPECT_FALSE(hands.reconfigure(options(1, false, 2)));
  EXPECT_THROW(hands.reconfigure(options(0, false, 0)), std::invalid_argument);
  EXPECT_EQ(hands.options().max_num_hands, 2);
  EXPECT_EQ(hands.options().model_complexity, 0);
}

TEST(HandDetector, PixelRecordsOfTheFrame) {
  HandDetector detector(0.5f, 0.5f, 1, 1, GESTRIX_MODELS_DIR);
  const cv::Mat bgr = cv::imread(std::string(GESTRIX_FIXTURES) + "/victory__hagrid_peace.jpg");
  const std::vector<DetectedHand> found = detector.find_hands(bgr);
  ASSERT_EQ(found.size(), 1u);
  const DetectedHand& h = found[0];
  ASSERT_EQ(h.lm_list.size(), 21u);
  EXPECT_EQ(h.type, "Right");
  EXPECT_GE(h.bbox.x, 0);
  EXPECT_LE(h.bbox.x + h.bbox.width, bgr.cols);
  EXPECT_EQ(h.center, cv::Point(h.bbox.x + h.bbox.width / 2, h.bbox.y + h.bbox.height / 2));
  EXPECT_EQ(detector.fingers_up(h), (std::array<int, 5>{0, 1, 1, 0, 0}));
  EXPECT_THROW(detector.find_hands(cv::Mat(4, 4, CV_8UC4)), std::invalid_argument);
}

TEST(DetectedHands, PixelsTruncatedAndTheBoxCentre) {
  // Binary fractions, so the pixel values are exact.
  Hand hand;
  for (int i = 0; i < 21; ++i) {
    hand.landmarks[i] = {static_cast<float>(32 + 2 * i) / 256, static_cast<float>(64 - 2 * i) / 128,
                         -1.5f / 256};
  }
  hand.landmarks[3] = {-2.5f / 256, 0.25f, 0.0f};  // just off the left edge
  hand.label = "Left";
  hand.score = 0.75f;
  const std::vector<DetectedHand> d = detected_hands(std::span(&hand, 1), 256, 128);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].lm_list[0], (std::array<int, 3>{32, 64, -1}));  // -1.5 truncates to -1
  EXPECT_EQ(d[0].lm_list[3], (std::array<int, 3>{-2, 32, 0}));
  EXPECT_EQ(d[0].bbox, cv::Rect(-2, 24, 72 - (-2), 64 - 24));
  EXPECT_EQ(d[0].center, cv::Point(-2 + 37, 24 + 20));
  EXPECT_EQ(d[0].type, "Left");
  EXPECT_FLOAT_EQ(d[0].score, 0.75f);
}

TEST(DefaultModelsDir, EnvironmentFirstThenBesideTheBinary) {
  const char* saved = std::getenv("GESTRIX_MODELS_DIR");
  const std::string keep = saved ? saved : "";
  setenv("GESTRIX_MODELS_DIR", "/some/where", 1);
  EXPECT_EQ(default_models_dir(), "/some/where");
  unsetenv("GESTRIX_MODELS_DIR");
  const std::filesystem::path dir = default_models_dir();
  EXPECT_EQ(dir.filename(), "models");
  EXPECT_TRUE(std::filesystem::exists(dir.parent_path()));
  if (saved) setenv("GESTRIX_MODELS_DIR", keep.c_str(), 1);
}

}  // namespace
}  // namespace handtrack
