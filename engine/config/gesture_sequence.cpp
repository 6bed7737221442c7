#include "engine/config/gesture_sequence.hpp"

namespace gestrix {

StepIndexOutOfRange::StepIndexOutOfRange(std::size_t index, std::size_t steps)
    : std::out_of_range("gesture step " + std::to_string(index) + " is past the last of " +
                        std::to_string(steps)) {}

bool LandmarkFrame::shows(PoseId pose) {
  return fingers_ != nullptr && pose_matches(*fingers_, pose);
}

std::optional<Point> LandmarkFrame::wrist() {
  if (landmarks_ == nullptr) return std::nullopt;
  return (*landmarks_)[kWrist];
}

std::optional<Facing> LandmarkFrame::facing() {
  if (landmarks_ == nullptr) return std::nullopt;
  return palm_facing(*landmarks_);
}

GestureSequence::GestureSequence(const GestureSpec& spec, std::string name_, Log& log)
    : name(std::move(name_)),
      spec_label(spec.label),
      steps(spec.steps),
      hold_seconds(spec.hold),
      required_facing(spec.facing),
      require_still(spec.still),
      log_(log) {
  if (require_still) stillness = std::make_shared<StillnessTracker>();
  reset();
}

void GestureSequence::reset() {
  step_index = 0;
  hold_start.reset();
  break_frames = 0;
  last_matched.reset();
  if (stillness) stillness->reset();
}

std::string GestureSequence::label() const {
  return spec_label.value_or(name);
}

double GestureSequence::progress(double now) const {
  if (!hold_start || hold_seconds <= 0) return 0.0;
  const double fraction = (now - *hold_start) / hold_seconds;
  return 1.0 < fraction ? 1.0 : fraction;
}

bool GestureSequence::gates_pass(HandFrame& frame) {
  if (required_facing != FacingGate::kNone) {
    // An undecided orientation fails the gate.
    const auto facing = frame.facing();
    if (!facing || !gate_passes(required_facing, *facing)) return false;
  }
  if (require_still) return stillness != nullptr && stillness->is_still();
  return true;
}

void GestureSequence::log(std::string_view what) {
  log_.info(name + std::string(what));
}

bool GestureSequence::update(HandFrame& frame, double now) {
  if (steps.empty()) return false;
  // Every frame feeds the stillness window, whatever the pose.
  if (stillness) stillness->add(frame.wrist());
  if (step_index >= steps.size()) throw StepIndexOutOfRange(step_index, steps.size());

  const bool on_last = step_index == steps.size() - 1;
  // A pose the engine does not know is shown by no frame.
  const GestureStep target = steps[step_index];
  if (target && frame.shows(*target)) {
    break_frames = 0;
    if (!on_last) {
      last_matched = *target;
      ++step_index;
      log(": step " + std::to_string(step_index) + "/" + std::to_string(steps.size()) + " (" +
          std::string(to_word(*target)) + ")");
      return false;
    }
    // A gate failure restarts the hold but is not a foreign frame.
    if (!gates_pass(frame)) {
      hold_start.reset();
      return false;
    }
    if (!hold_start) {
      hold_start = now;
      log(": hold started");
    }
    if (now - *hold_start < hold_seconds) return false;
    log(": completed");
    reset();
    return true;
  }

  // Lingering in the previous step's pose is tolerated; it stops a hold.
  if (last_matched && frame.shows(*last_matched)) {
    break_frames = 0;
    hold_start.reset();
    return false;
  }

  // A foreign frame leaves a running hold alone until the sequence gives up.
  ++break_frames;
  if (break_frames >= break_limit) {
    if (step_index != 0 || hold_start) log(": sequence broken, resetting");
    reset();
  }
  return false;
}

bool GestureSequence::update(const FingerFlags* fingers, const HandLandmarks* landmarks,
                             double now) {
  LandmarkFrame frame(fingers, landmarks);
  return update(frame, now);
}

}  // namespace gestrix
