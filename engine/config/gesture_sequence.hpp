// One configurable gesture: walk the poses in order, then hold the last one,
// with tolerance for the odd dropped frame and optional orientation and
// stillness gates. update() is fed once per frame in which the right hand is
// found and returns true on the single frame on which the gesture completes.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/pose.hpp"
#include "engine/config/stillness.hpp"
#include "engine/config/tables.hpp"
#include "engine/core/ports.hpp"
#include "engine/core/types.hpp"

namespace gestrix {

// One frame's hand as a sequence reads it. Each question is asked only when
// the sequence needs the answer, so an adapter over foreign objects fails
// exactly where a direct reading would.
class HandFrame {
 public:
  virtual ~HandFrame() = default;
  // Whether the frame's finger flags satisfy the pose (no flags: false).
  virtual bool shows(PoseId pose) = 0;
  // The wrist, or nullopt when the frame has no landmarks.
  virtual std::optional<Point> wrist() = 0;
  // palm_facing of the frame's landmarks.
  virtual std::optional<Facing> facing() = 0;
};

// HandFrame over the engine's own values; either may be absent.
class LandmarkFrame final : public HandFrame {
 public:
  LandmarkFrame(const FingerFlags* fingers, const HandLandmarks* landmarks)
      : fingers_(fingers), landmarks_(landmarks) {}
  bool shows(PoseId pose) override;
  std::optional<Point> wrist() override;
  std::optional<Facing> facing() override;

 private:
  const FingerFlags* fingers_;
  const HandLandmarks* landmarks_;
};

// update() on a sequence whose step_index was set past its last step.
class StepIndexOutOfRange : public std::out_of_range {
 public:
  StepIndexOutOfRange(std::size_t index, std::size_t steps);
};

class GestureSequence {
 public:
  // Logs through `log`, which must outlive it. Holds are timed on the
  // readings passed in (wall-clock seconds, one per frame).
  GestureSequence(const GestureSpec& spec, std::string name, Log& log);

  void reset();
  // The gesture's own label, or the name when it has none.
  std::string label() const;
  // How far into the final hold we are at `now`, at most 1.0 (not clamped
  // below).
  double progress(double now) const;
  bool gates_pass(HandFrame& frame);
  // Feed one frame seen at `now`. True only on the frame the gesture completes.
  // Throws StepIndexOutOfRange when step_index is past the last step.
  bool update(HandFrame& frame, double now);
  bool update(const FingerFlags* fingers, const HandLandmarks* landmarks, double now);

  std::string name;
  std::optional<std::string> spec_label;
  std::vector<GestureStep> steps;
  double hold_seconds = 0.0;
  FacingGate required_facing = FacingGate::kNone;
  bool require_still = false;
  std::shared_ptr<StillnessTracker> stillness;  // set when require_still

  // Progress through the steps.
  std::size_t step_index = 0;
  std::optional<double> hold_start;  // wall-clock seconds
  int break_frames = 0;
  std::optional<PoseId> last_matched;

  // Foreign frames at which a started sequence gives up.
  int break_limit = kBreakFrames;

 private:
  void log(std::string_view what);

  Log& log_;
};

}  // namespace gestrix
