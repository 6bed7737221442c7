#include "engine/adapters/handtrack_adapters.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "engine/config/tables.hpp"
#include "engine/tracking/right_hand.hpp"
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
      out[i].presence = h.presence;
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
  TrackerFingerDetector(double detection_con, double min_track_con, int max_hands,
                        bool answer_from_landmarks)
      : detector_(static_cast<float>(detection_con), static_cast<float>(min_track_con), max_hands),
        min_track_con_(static_cast<float>(min_track_con)),
        max_hands_(static_cast<std::size_t>(std::max(max_hands, 1))),
        answer_from_landmarks_(answer_from_landmarks) {}

  void find_hands(const cv::Mat& bgr, std::vector<DetectedHand>& out) override {
    ++tally_.own_frames;
    detector_.find_hands(bgr, found_);
    order_.clear();
    for (std::size_t i = 0; i < found_.size(); ++i) order_.push_back(i);
    publish(out);
  }

  // The landmark model is this same tracker and has just read exactly these
  // pixels: its hands are what a run here would look for, so they are taken
  // as this detector reports hands, without a second inference.
  void find_hands_landmarked(const cv::Mat& bgr, const LandmarkReading& reading,
                             std::vector<DetectedHand>& out) override {
    if (!answer_from_landmarks_) {
      find_hands(bgr, out);
      return;
    }
    ++tally_.answered_frames;
    // Whatever it followed belongs to a frame it last saw a while ago; should
    // it look for itself again (a masked frame, a host's frame), it starts
    // with a palm search over the whole frame, as a tracker does on a video's
    // first frame, rather than from a stale region.
    detector_.hands().reset();
    taken_.resize(reading.hands.size());
    std::size_t kept = 0;
    const LandmarkHand* right = &reading.hands[reading.right];
    for (const LandmarkHand& hand : reading.hands) {
      // Its own hand-presence threshold, as its own run would apply.
      if (!(hand.presence > min_track_con_)) continue;
      handtrack::Hand& h = taken_[kept++];
      for (int k = 0; k < kLandmarkCount; ++k) {
        // The model's own single-precision values, exactly.
        h.landmarks[k] = {static_cast<float>(hand.landmarks[k].x),
                          static_cast<float>(hand.landmarks[k].y),
                          static_cast<float>(hand.landmarks[k].z)};
      }
      h.score = static_cast<float>(hand.score);
      h.presence = static_cast<float>(hand.presence);
    }
    taken_.resize(kept);
    handtrack::detected_hands(taken_, bgr.cols, bgr.rows, found_);
    choose_nearest(hand_centroid_px(right->landmarks, bgr.cols, bgr.rows));
    publish(out);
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
  DetectorTally tally() const {
    DetectorTally t = tally_;
    t.inferences = detector_.hands().inferences();
    return t;
  }

 private:
  // The records to report, in order_: all of them, or, when there are more
  // than this detector follows, those nearest `at` (the right hand's centre),
  // the earlier first on ties, as the pipeline picks among hands.
  void choose_nearest(cv::Point at) {
    order_.clear();
    for (std::size_t i = 0; i < found_.size(); ++i) order_.push_back(i);
    if (order_.size() <= max_hands_) return;
    const auto distance = [&](std::size_t i) {
      return std::hypot(found_[i].center.x - at.x, found_[i].center.y - at.y);
    };
    // Insertion sort: stable, in place, and the list is a hand or two long.
    for (std::size_t i = 1; i < order_.size(); ++i) {
      for (std::size_t j = i; j > 0 && distance(order_[j]) < distance(order_[j - 1]); --j) {
        std::swap(order_[j], order_[j - 1]);
      }
    }
    order_.resize(max_hands_);
  }

  void publish(std::vector<DetectedHand>& out) const {
    out.resize(order_.size());
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const handtrack::DetectedHand& d = found_[order_[k]];
      out[k].center = cv::Point2d(d.center.x, d.center.y);
      out[k].lm_list.clear();
      for (const auto& p : d.lm_list) out[k].lm_list.emplace_back(p[0], p[1], p[2]);
    }
  }

  handtrack::HandDetector detector_;
  float min_track_con_;
  std::size_t max_hands_;
  bool answer_from_landmarks_;
  std::shared_ptr<handtrack::FrameShare> share_;
  DetectorTally tally_;
  // Kept between frames: the landmark model's hands as the tracker's, the
  // tracker's records, which of them are reported, and the flags' input.
  std::vector<handtrack::Hand> taken_;
  std::vector<handtrack::DetectedHand> found_;
  std::vector<std::size_t> order_;
  std::vector<std::array<int, 3>> points_;
};

}  // namespace

std::unique_ptr<HandLandmarker> make_handtrack_landmarker(const LandmarkerOptions& options) {
  return std::make_unique<TrackerLandmarker>(options);
}

std::unique_ptr<FingerDetector> make_handtrack_detector(double detection_con, double min_track_con,
                                                        int max_hands) {
  return std::make_unique<TrackerFingerDetector>(detection_con, min_track_con, max_hands, false);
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
        std::make_unique<TrackerFingerDetector>(detection_con, min_track_con, max_hands, true);
    detector->share(share);
    return std::unique_ptr<FingerDetector>(std::move(detector));
  };
  return models;
}

std::optional<long> handtrack_reused_answers(const FingerDetector& detector) {
  const auto* ours = dynamic_cast<const TrackerFingerDetector*>(&detector);
  return ours ? std::optional<long>(ours->reused()) : std::nullopt;
}

std::optional<DetectorTally> handtrack_detector_tally(const FingerDetector& detector) {
  const auto* ours = dynamic_cast<const TrackerFingerDetector*>(&detector);
  return ours ? std::optional<DetectorTally>(ours->tally()) : std::nullopt;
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
