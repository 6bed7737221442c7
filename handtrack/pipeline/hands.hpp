// MediaPipe Hands in C++: palm detection, the 21-point hand landmark model and
// video tracking, on MediaPipe's own models. The engine uses this directly; the
// Python modules handtrack and handmodule are thin faces over it.
#pragma once

#include <array>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "handmodel/joints.hpp"

namespace handtrack {

struct Options {
  bool static_image_mode = false;         // true: every frame runs the palm detector
  int max_num_hands = 2;                  // >= 1
  int model_complexity = 1;               // 0: lite models, 1: full models
  float min_detection_confidence = 0.5f;  // palm score, 0..1
  float min_tracking_confidence = 0.5f;   // hand presence below it drops the hand, 0..1
  std::string models_dir;                 // empty: default_models_dir()
  int num_threads = 1;                    // inference threads per model
};

// x, y normalised to the image width and height (may lie slightly outside
// 0..1); z is depth relative to the wrist, on the scale of x.
struct Landmark {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

struct Hand {
  // Indexed by handmodel::Joint.
  std::array<Landmark, handmodel::kJointCount> landmarks{};
  // The same points in metres, origin at the hand's centre, axes as the
  // image's (x right, y down).
  std::array<Landmark, handmodel::kJointCount> world_landmarks{};
  // "Left" or "Right", for an image that is assumed mirrored (a selfie view):
  // "Right" is the person's own right hand in a mirrored camera frame.
  std::string label;
  float score = 0.0f;  // probability of `label`, 0.5..1
  // How sure the model is that a hand is in its region at all: above
  // min_tracking_confidence for every hand reported.
  float presence = 0.0f;
};

class FrameShare;

// What a tracker does with a FrameShare: keep its own answers of each frame
// in it, or take the answers kept there where its model input is the same
// (and start afresh whenever the keeper did).
enum class ShareRole { kKeep, kReuse };

class Hands {
 public:
  // Loads the models. Throws ModelError (missing or malformed model file) or
  // std::invalid_argument (an option out of range).
  explicit Hands(const Options& options);
  ~Hands();
  Hands(Hands&&) noexcept;
  Hands& operator=(Hands&&) noexcept;

  // One frame: CV_8UC3 in RGB order, any size. Throws std::invalid_argument on
  // another type or an empty image. In video mode (static_image_mode false)
  // consecutive calls are taken as consecutive frames.
  std::vector<Hand> process(const cv::Mat& rgb);
  // The same, filling `out` (cleared first), for callers that reuse it.
  void process(const cv::Mat& rgb, std::vector<Hand>& out);

  // Forgets the tracked hands: the next frame searches afresh.
  void reset();

  // Takes |options| without loading the models again when they name the same
  // models (complexity, folder, threads): the hand limit, the confidences and
  // the static-image mode change in place, and the tracked hands are
  // forgotten, as a new tracker starts. False, and nothing changed, when other
  // models are needed. Throws std::invalid_argument on an option out of
  // range, changing nothing.
  bool reconfigure(const Options& options);

  // Shares model answers with another tracker that processes the same frames
  // (see FrameShare). nullptr stops sharing. Survives reconfigure().
  void share(std::shared_ptr<FrameShare> share, ShareRole role);

  const Options& options() const;
  // How many frames ran the palm detector since construction.
  int palm_runs() const;
  // How many times a model ran here since construction (answers taken from
  // a share not counted).
  long inferences() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// $GESTRIX_MODELS_DIR if set, else the folder "models" beside the folder that
// holds the binary or shared object this code is linked into.
std::string default_models_dir();

}  // namespace handtrack
