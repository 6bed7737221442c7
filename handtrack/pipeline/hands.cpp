#include "handtrack/pipeline/hands.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "handtrack/model/model.hpp"
#include "handtrack/pipeline/frame_share.hpp"
#include "handtrack/pipeline/geometry.hpp"
#include "handtrack/pipeline/image_crop.hpp"

namespace handtrack {
namespace {

// A palm found on a tracked hand is the same hand when their regions overlap
// by more than this (intersection over union).
constexpr float kSameHandIou = 0.5f;
constexpr float kPalmNmsIou = 0.3f;

constexpr int kLandmarkValues = kLandmarkCount * 3;

using Answer = std::vector<std::vector<float>>;

// Output |i| of a model run, or of the answer taken in its place.
std::span<const float> output(const Model& model, const Answer* answer, std::size_t i) {
  return answer != nullptr ? std::span<const float>((*answer)[i]) : model.output(i);
}

bool usable(const NormRect& r) {
  return std::isfinite(r.x_center) && std::isfinite(r.y_center) && std::isfinite(r.width) &&
         std::isfinite(r.height) && std::isfinite(r.rotation) && r.width > 0.0f && r.height > 0.0f;
}

void check_options(const Options& o) {
  if (o.max_num_hands < 1) {
    throw std::invalid_argument("max_num_hands must be at least 1, got " +
                                std::to_string(o.max_num_hands));
  }
  if (o.model_complexity != 0 && o.model_complexity != 1) {
    throw std::invalid_argument("model_complexity must be 0 or 1, got " +
                                std::to_string(o.model_complexity));
  }
  auto unit = [](float v, const char* name) {
    if (!(v >= 0.0f && v <= 1.0f)) {
      throw std::invalid_argument(std::string(name) + " must be between 0 and 1, got " +
                                  std::to_string(v));
    }
  };
  unit(o.min_detection_confidence, "min_detection_confidence");
  unit(o.min_tracking_confidence, "min_tracking_confidence");
  if (o.num_threads < 1) {
    throw std::invalid_argument("num_threads must be at least 1, got " +
                                std::to_string(o.num_threads));
  }
}

void expect_shape(const Model& model, std::size_t input, const std::vector<int>& shape,
                  const std::string& path) {
  if (model.input_count() < 1 || model.input_shape(input) != shape) {
    throw ModelError(path + ": unexpected input shape for this model");
  }
}

std::size_t element_count(const std::vector<int>& shape) {
  std::size_t n = 1;
  for (int d : shape) n *= static_cast<std::size_t>(std::max(d, 0));
  return n;
}

// The output whose element count is `count`, the first one after `skip`
// outputs of that size.
std::size_t output_of_size(const Model& model, std::size_t count, int skip,
                           const std::string& path) {
  for (std::size_t i = 0; i < model.output_count(); ++i) {
    if (element_count(model.output_shape(i)) == count && skip-- == 0) return i;
  }
  throw ModelError(path + ": no output of " + std::to_string(count) + " values");
}

}  // namespace

struct Hands::Impl {
  Options options;
  // Where the models were loaded from: answers shared with another tracker
  // are matched by it.
  std::string palm_file, landmark_file;
  Model palm;
  Model landmark;
  std::size_t palm_boxes_out = 0, palm_scores_out = 0;
  std::size_t lm_out = 0, presence_out = 0, handedness_out = 0, world_out = 0;
  std::vector<Point2> anchors = palm_anchors();

  // Per-frame working space, kept between frames so a frame allocates nothing.
  std::vector<PalmDetection> decoded, palms;
  std::vector<int> nms_scratch;
  std::vector<NormRect> palm_rects, rects, tracked, next_tracked;
  cv::Mat palm_crop, landmark_crop;
  int palm_runs = 0;
  long inferences = 0;

  std::shared_ptr<FrameShare> share;
  ShareRole share_role = ShareRole::kKeep;
  long fresh_starts_seen = 0;

  static std::string palm_model(const Options& o) {
    return o.model_complexity == 0 ? "palm_detection_lite" : "palm_detection_full";
  }
  static std::string landmark_model(const Options& o) {
    return o.model_complexity == 0 ? "hand_landmark_lite" : "hand_landmark_full";
  }
  static std::string model_file(const Options& o, const std::string& name) {
    return (std::filesystem::path(dir(o)) / (name + ".tflite")).string();
  }

  explicit Impl(const Options& o)
      : options(o),
        palm_file(model_file(o, palm_model(o))),
        landmark_file(model_file(o, landmark_model(o))),
        palm(Model::load(palm_file, o.num_threads)),
        landmark(Model::load(landmark_file, o.num_threads)) {
    const std::string palm_name = palm_model(o);
    const std::string lm_name = landmark_model(o);
    expect_shape(palm, 0, {1, kPalmInputSize, kPalmInputSize, 3}, palm_name);
    palm_boxes_out = output_of_size(palm, std::size_t{kPalmAnchors} * kPalmCoords, 0, palm_name);
    palm_scores_out = output_of_size(palm, kPalmAnchors, 0, palm_name);
    expect_shape(landmark, 0, {1, kLandmarkInputSize, kLandmarkInputSize, 3}, lm_name);
    // Outputs in the model's order: landmarks, presence, handedness, world landmarks.
    lm_out = output_of_size(landmark, kLandmarkValues, 0, lm_name);
    presence_out = output_of_size(landmark, 1, 0, lm_name);
    handedness_out = output_of_size(landmark, 1, 1, lm_name);
    world_out = output_of_size(landmark, kLandmarkValues, 1, lm_name);
    decoded.reserve(kPalmAnchors);
    palms.reserve(kPalmAnchors);
    nms_scratch.reserve(kPalmAnchors);
    reserve_hands(o.max_num_hands);
  }

  // Room for the hand limit's rectangles and tracks, so frames do not allocate.
  void reserve_hands(int max_hands) {
    const auto n = static_cast<std::size_t>(max_hands);
    palm_rects.reserve(n);
    rects.reserve(2 * n);
    tracked.reserve(2 * n);
    next_tracked.reserve(2 * n);
  }

  // The share this tracker keeps its answers in, or takes answers from; nullptr when none.
  FrameShare* shared_as(ShareRole role) const { return share_role == role ? share.get() : nullptr; }

  // Forgets the hands followed; a reader follows suit at its next frame.
  void start_afresh() {
    tracked.clear();
    if (FrameShare* s = shared_as(ShareRole::kKeep)) s->started_afresh();
  }

  // Runs |model| on its input, or takes the answer another tracker kept for
  // the same input; the answer taken (nullptr: read the model's outputs).
  const Answer* run(Model& model, const std::string& file) {
    if (FrameShare* s = shared_as(ShareRole::kReuse)) {
      if (const Answer* answer = s->recall(file, model.input(0))) return answer;
    }
    model.invoke();
    ++inferences;
    if (FrameShare* s = shared_as(ShareRole::kKeep)) s->keep(file, model.input(0), model);
    return nullptr;
  }

  static std::string dir(const Options& o) {
    return o.models_dir.empty() ? default_models_dir() : o.models_dir;
  }

  void detect_palms(const cv::Mat& rgb) {
    ++palm_runs;
    const int w = rgb.cols, h = rgb.rows;
    PixelRoi roi = to_pixels(NormRect{}, w, h);
    const Padding padding = letterbox_padding(roi, kPalmInputSize, kPalmInputSize);
    letterbox_to_tensor(rgb, kPalmInputSize, kPalmInputSize, palm.input(0), palm_crop);
    const Answer* answer = run(palm, palm_file);
    decode_palms(output(palm, answer, palm_boxes_out), output(palm, answer, palm_scores_out),
                 anchors, options.min_detection_confidence, decoded);
    weighted_nms(decoded, kPalmNmsIou, palms, nms_scratch);
    if (palms.size() > static_cast<std::size_t>(options.max_num_hands)) {
      palms.resize(static_cast<std::size_t>(options.max_num_hands));
    }
    for (PalmDetection& p : palms) {
      remove_letterbox(p, padding);
      const NormRect r = palm_to_hand_rect(p, w, h);
      if (usable(r)) palm_rects.push_back(r);
    }
  }

  // Runs the landmark model on one region; true when a hand is present.
  bool landmarks(const cv::Mat& rgb, const NormRect& rect, Hand& hand) {
    PixelRoi roi = to_pixels(rect, rgb.cols, rgb.rows);
    const Padding padding = letterbox_padding(roi, kLandmarkInputSize, kLandmarkInputSize);
    const CropArgs crop{crop_matrix(roi, kLandmarkInputSize, kLandmarkInputSize),
                        kLandmarkInputSize, kLandmarkInputSize, Border::kReplicate};
    // The same crop of the same pixels is answered before it is even sampled.
    const Answer* answer = nullptr;
    if (FrameShare* s = shared_as(ShareRole::kReuse)) {
      answer = s->recall_crop(landmark_file, crop, rgb);
    }
    if (answer == nullptr) {
      crop_to_tensor(rgb, crop.m, crop.width, crop.height, crop.border, landmark.input(0),
                     landmark_crop);
      answer = run(landmark, landmark_file);
      if (FrameShare* s = shared_as(ShareRole::kKeep)) s->keep_crop_source(crop, rgb);
    }
    const float presence = output(landmark, answer, presence_out)[0];
    if (!(presence > options.min_tracking_confidence)) return false;
    hand.presence = presence;
    project_landmarks(output(landmark, answer, lm_out), rect, padding, hand.landmarks);
    project_world_landmarks(output(landmark, answer, world_out), rect, hand.world_landmarks);
    // The model's score is for "Left" in a mirrored image.
    const float left = output(landmark, answer, handedness_out)[0];
    if (left >= 0.5f) {
      hand.label = "Left";
      hand.score = left;
    } else {
      hand.label = "Right";
      hand.score = 1.0f - left;
    }
    return true;
  }

  void process(const cv::Mat& rgb, std::vector<Hand>& out) {
    if (FrameShare* s = shared_as(ShareRole::kKeep)) s->begin_frame();
    // A reader starts afresh when the keeper did, so both ask for the same regions.
    if (FrameShare* s = shared_as(ShareRole::kReuse)) {
      s->reader_looks();
      if (s->fresh_starts() != fresh_starts_seen) {
        fresh_starts_seen = s->fresh_starts();
        tracked.clear();
      }
    }
    out.clear();
    const auto max_hands = static_cast<std::size_t>(options.max_num_hands);
    palm_rects.clear();
    if (options.static_image_mode) tracked.clear();
    // Palms are looked for only while fewer hands than wanted are tracked.
    if (tracked.size() < max_hands) detect_palms(rgb);
    const std::size_t palms_kept = associate_rects(palm_rects, tracked, kSameHandIou, rects);
    // Tracked regions come last; when palms that did not overlap them would
    // make too many, the weakest palms go (palms are in falling score order).
    if (rects.size() > max_hands && palms_kept > 0) {
      const std::size_t drop = std::min(rects.size() - max_hands, palms_kept);
      rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(palms_kept - drop),
                  rects.begin() + static_cast<std::ptrdiff_t>(palms_kept));
    }
    next_tracked.clear();
    for (const NormRect& rect : rects) {
      Hand& hand = out.emplace_back();
      if (!landmarks(rgb, rect, hand)) {
        out.pop_back();
        continue;
      }
      if (!options.static_image_mode) {
        const NormRect next = landmarks_to_hand_rect(hand.landmarks, rgb.cols, rgb.rows);
        if (usable(next)) next_tracked.push_back(next);
      }
    }
    std::swap(tracked, next_tracked);
  }
};

Hands::Hands(const Options& options) {
  check_options(options);
  impl_ = std::make_unique<Impl>(options);
}

Hands::~Hands() = default;
Hands::Hands(Hands&&) noexcept = default;
Hands& Hands::operator=(Hands&&) noexcept = default;

std::vector<Hand> Hands::process(const cv::Mat& rgb) {
  std::vector<Hand> out;
  process(rgb, out);
  return out;
}

void Hands::process(const cv::Mat& rgb, std::vector<Hand>& out) {
  if (rgb.empty()) throw std::invalid_argument("image is empty");
  if (rgb.type() != CV_8UC3) {
    throw std::invalid_argument("image must be 8-bit with 3 channels (RGB)");
  }
  if (rgb.dims != 2) throw std::invalid_argument("image must be two-dimensional");
  impl_->process(rgb, out);
}

void Hands::reset() {
  impl_->start_afresh();
}

bool Hands::reconfigure(const Options& options) {
  check_options(options);
  Impl& impl = *impl_;
  if (options.model_complexity != impl.options.model_complexity ||
      Impl::dir(options) != Impl::dir(impl.options) ||
      options.num_threads != impl.options.num_threads) {
    return false;
  }
  impl.options = options;
  impl.start_afresh();
  impl.reserve_hands(options.max_num_hands);
  return true;
}

void Hands::share(std::shared_ptr<FrameShare> share, ShareRole role) {
  impl_->share = std::move(share);
  impl_->share_role = role;
  impl_->fresh_starts_seen = impl_->share ? impl_->share->fresh_starts() : 0;
}

const Options& Hands::options() const {
  return impl_->options;
}

int Hands::palm_runs() const {
  return impl_->palm_runs;
}

long Hands::inferences() const {
  return impl_->inferences;
}

std::string default_models_dir() {
  if (const char* env = std::getenv("GESTRIX_MODELS_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  // The folder of the module or program that holds this code.
  std::filesystem::path self;
  static const char kHere = 0;
  Dl_info info{};
  if (dladdr(&kHere, &info) != 0 && info.dli_fname != nullptr && *info.dli_fname != '\0') {
    self = info.dli_fname;
  }
  std::error_code ec;
  if (self.empty() || !self.has_parent_path()) {
    self = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(self, ec);
  if (!ec) self = canonical;
  return (self.parent_path().parent_path() / "models").string();
}

}  // namespace handtrack
