#include "engine/adapters/handtrack_adapters.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "handtrack/pipeline/hand_detector.hpp"
#include "handtrack/pipeline/hands.hpp"

namespace gestrix {
namespace {

// The tracker's own default when the complexity is left out, as MediaPipe's.
constexpr int kDefaultComplexity = 1;

class TrackerLandmarker : public HandLandmarker {
 public:
  explicit TrackerLandmarker(const LandmarkerOptions& o) : hands_(options_of(o)) {}

  std::vector<LandmarkHand> process(const cv::Mat& rgb) override {
    hands_.process(rgb, found_);
    std::vector<LandmarkHand> out(found_.size());
    for (std::size_t i = 0; i < found_.size(); ++i) {
      const handtrack::Hand& h = found_[i];
      for (int k = 0; k < kLandmarkCount; ++k) {
        out[i].landmarks[k] = {h.landmarks[k].x, h.landmarks[k].y, h.landmarks[k].z};
      }
      out[i].label = h.label;
      out[i].score = h.score;
    }
    return out;
  }
  void close() override { hands_.reset(); }
  bool reconfigure(const LandmarkerOptions& o) override {
    return hands_.reconfigure(options_of(o));
  }
  int palm_runs() const { return hands_.palm_runs(); }

 private:
  static handtrack::Options options_of(const LandmarkerOptions& o) {
    handtrack::Options options;
    options.static_image_mode = o.static_image_mode;
    options.max_num_hands = o.max_num_hands;
    options.model_complexity = o.model_complexity.value_or(kDefaultComplexity);
    options.min_detection_confidence = static_cast<float>(o.min_detection_confidence);
    options.min_tracking_confidence = static_cast<float>(o.min_tracking_confidence);
    return options;
  }

  handtrack::Hands hands_;
  std::vector<handtrack::Hand> found_;
};

class TrackerFingerDetector : public FingerDetector {
 public:
  TrackerFingerDetector(double detection_con, double min_track_con, int max_hands)
      : detector_(static_cast<float>(detection_con), static_cast<float>(min_track_con), max_hands) {
  }

  std::vector<DetectedHand> find_hands(const cv::Mat& bgr) override {
    const std::vector<handtrack::DetectedHand> found = detector_.find_hands(bgr);
    std::vector<DetectedHand> out(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      out[i].center = cv::Point2d(found[i].center.x, found[i].center.y);
      out[i].lm_list.reserve(found[i].lm_list.size());
      for (const auto& p : found[i].lm_list) out[i].lm_list.emplace_back(p[0], p[1], p[2]);
    }
    return out;
  }

  FingerFlags fingers_up(const DetectedHand& hand) override {
    std::vector<std::array<int, 3>> points;
    points.reserve(hand.lm_list.size());
    for (const cv::Point3d& p : hand.lm_list) {
      points.push_back({static_cast<int>(p.x), static_cast<int>(p.y), static_cast<int>(p.z)});
    }
    const std::array<int, 5> flags = handtrack::finger_flags(points);
    return {flags[0], flags[1], flags[2], flags[3], flags[4]};
  }
  int palm_runs() const { return detector_.hands().palm_runs(); }

 private:
  handtrack::HandDetector detector_;
};

}  // namespace

std::unique_ptr<HandLandmarker> make_handtrack_landmarker(const LandmarkerOptions& options) {
  return std::make_unique<TrackerLandmarker>(options);
}

std::unique_ptr<FingerDetector> make_handtrack_detector(double detection_con, double min_track_con,
                                                        int max_hands) {
  return std::make_unique<TrackerFingerDetector>(detection_con, min_track_con, max_hands);
}

std::optional<int> handtrack_palm_runs(const HandLandmarker& landmarker) {
  const auto* ours = dynamic_cast<const TrackerLandmarker*>(&landmarker);
  return ours ? std::optional<int>(ours->palm_runs()) : std::nullopt;
}

std::optional<int> handtrack_palm_runs(const FingerDetector& detector) {
  const auto* ours = dynamic_cast<const TrackerFingerDetector*>(&detector);
  return ours ? std::optional<int>(ours->palm_runs()) : std::nullopt;
}

}  // namespace gestrix
