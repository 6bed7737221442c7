#include "engine/adapters/handtrack_adapters.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "engine/config/tables.hpp"
#include "handtrack/pipeline/frame_share.hpp"
#include "handtrack/pipeline/hand_detector.hpp"
#include "handtrack/pipeline/hands.hpp"

namespace gestrix {
namespace {

// The tracker's own default when the complexity is left out, as MediaPipe's.
constexpr int kDefaultComplexity = 1;

class TrackerLandmarker : public HandLandmarker {
 public:
  explicit TrackerLandmarker(const LandmarkerOptions& o) : hands_(options_of(o)) {}

  void process(const cv::Mat& rgb, std::vector<LandmarkHand>& out) override {
    hands_.process(rgb, found_);
    out.resize(found_.size());
    for (std::size_t i = 0; i < found_.size(); ++i) {
      const handtrack::Hand& h = found_[i];
      for (int k = 0; k < kLandmarkCount; ++k) {
        out[i].landmarks[k] = {h.landmarks[k].x, h.landmarks[k].y, h.landmarks[k].z};
      }
      out[i].side = from_word<Handedness>(h.label);
      out[i].score = h.score;
    }
  }
  void close() override { hands_.reset(); }
  bool reconfigure(const LandmarkerOptions& o) override {
    return hands_.reconfigure(options_of(o));
  }
  int palm_runs() const { return hands_.palm_runs(); }
  void share(std::shared_ptr<handtrack::FrameShare> share) {
    hands_.share(std::move(share), handtrack::ShareRole::kKeep);
  }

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

  void find_hands(const cv::Mat& bgr, std::vector<DetectedHand>& out) override {
    detector_.find_hands(bgr, found_);
    out.resize(found_.size());
    for (std::size_t i = 0; i < found_.size(); ++i) {
      out[i].center = cv::Point2d(found_[i].center.x, found_[i].center.y);
      out[i].lm_list.clear();
      for (const auto& p : found_[i].lm_list) out[i].lm_list.emplace_back(p[0], p[1], p[2]);
    }
  }

  FingerFlags fingers_up(const DetectedHand& hand) override {
    points_.clear();
    for (const cv::Point3d& p : hand.lm_list) {
      points_.push_back({static_cast<int>(p.x), static_cast<int>(p.y), static_cast<int>(p.z)});
    }
    const std::array<int, 5> flags = handtrack::finger_flags(points_);
    return {flags[0], flags[1], flags[2], flags[3], flags[4]};
  }
  int palm_runs() const { return detector_.hands().palm_runs(); }
  void share(std::shared_ptr<handtrack::FrameShare> share) {
    share_ = share;
    detector_.hands().share(std::move(share), handtrack::ShareRole::kReuse);
  }
  long reused() const { return share_ ? share_->recalled() : 0; }

 private:
  handtrack::HandDetector detector_;
  std::shared_ptr<handtrack::FrameShare> share_;
  // Kept between frames: the tracker's records and the flags' input.
  std::vector<handtrack::DetectedHand> found_;
  std::vector<std::array<int, 3>> points_;
};

}  // namespace

std::unique_ptr<HandLandmarker> make_handtrack_landmarker(const LandmarkerOptions& options) {
  return std::make_unique<TrackerLandmarker>(options);
}

std::unique_ptr<FingerDetector> make_handtrack_detector(double detection_con, double min_track_con,
                                                        int max_hands) {
  return std::make_unique<TrackerFingerDetector>(detection_con, min_track_con, max_hands);
}

HandtrackModels make_handtrack_models(bool share_answers) {
  if (!share_answers) return {make_handtrack_landmarker, make_handtrack_detector};
  auto share = std::make_shared<handtrack::FrameShare>();
  HandtrackModels models;
  models.make_landmarker = [share](const LandmarkerOptions& options) {
    auto landmarker = std::make_unique<TrackerLandmarker>(options);
    landmarker->share(share);
    return std::unique_ptr<HandLandmarker>(std::move(landmarker));
  };
  models.make_detector = [share](double detection_con, double min_track_con, int max_hands) {
    auto detector =
        std::make_unique<TrackerFingerDetector>(detection_con, min_track_con, max_hands);
    detector->share(share);
    return std::unique_ptr<FingerDetector>(std::move(detector));
  };
  return models;
}

std::optional<long> handtrack_reused_answers(const FingerDetector& detector) {
  const auto* ours = dynamic_cast<const TrackerFingerDetector*>(&detector);
  return ours ? std::optional<long>(ours->reused()) : std::nullopt;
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
