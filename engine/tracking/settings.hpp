// The caller's settings made usable: words that are not keys of their
// tables take the table's default, and levels are clamped.
#pragma once

#include <memory>
#include <string>

#include "engine/config/gesture_sequence.hpp"
#include "engine/tracking/controller.hpp"
#include "engine/tracking/ports.hpp"

namespace gestrix {

struct RawSettings {
  int camera_id = 0;
  double detection_confidence = 0.5;
  double min_track_confidence = 0.7;
  bool flip_camera = false;
  // Words as given; anything that is not a key of its table (case
  // included) means the default.
  std::string activation{kDefaultActivation};
  std::string deactivation{kDefaultDeactivation};
  std::string control_mode{kDefaultMode};
  std::string swipe_target{kDefaultSwipeTarget};
  std::string swipe_axis{kDefaultSwipeAxis};
  // Dial values already read as integers; clamped here.
  long long zoom_sensitivity = kDefaultSensitivity;
  long long drag_sensitivity = kDefaultSensitivity;
  long long scroll_sensitivity = kDefaultSensitivity;
  long long swipe_sensitivity = kDefaultSensitivity;
};

ControllerSettings normalise_settings(const RawSettings& raw);

// The configured activation or deactivation gesture as a recogniser.
class SequenceRecogniser : public GestureRecogniser {
 public:
  SequenceRecogniser(const GestureSpec& spec, std::string name, Log& log)
      : sequence_(std::make_shared<GestureSequence>(spec, std::move(name), log)) {}
  bool update(const FingerFlags* fingers, const HandLandmarks* landmarks, double now) override {
    return sequence_->update(fingers, landmarks, now);
  }
  void reset() override { sequence_->reset(); }
  double progress(double now) const override { return sequence_->progress(now); }
  std::string label() const override { return sequence_->label(); }
  // The sequence itself, for a host that inspects it.
  const std::shared_ptr<GestureSequence>& sequence() const { return sequence_; }

 private:
  std::shared_ptr<GestureSequence> sequence_;
};

// The activation (true) or deactivation (false) gesture of a table entry as
// a recogniser.
std::unique_ptr<GestureRecogniser> make_configured_sequence(bool activation,
                                                            const GestureEntry& entry, Log& log);

}  // namespace gestrix
