// The gesture actions as the frame pipeline drives them: pinch zoom, fist pan,
// pose scrolling, swipes, and the release of everything they hold.
//
// This first version holds the state the pipeline reads and releases held
// input; the gestures themselves engage nothing yet.
#pragma once

#include <optional>
#include <string>

#include "engine/core/ports.hpp"
#include "engine/core/types.hpp"

namespace gestrix {

struct ActionsConfig {
  bool zoom_enabled = false;
  bool pan_enabled = false;
  bool swipe_enabled = false;
  bool scroll_enabled = false;
  std::string swipe_target = "slides";
  std::string swipe_axis = "horizontal";
  int zoom_sensitivity = 3;
  int drag_sensitivity = 3;
  int scroll_sensitivity = 3;
  int swipe_sensitivity = 3;
};

struct ActionPorts {
  InputSink& input;
  Platform& platform;
  Clock& clock;
  Log& log;
  Rail* rail = nullptr;  // none until the rail is built
};

struct ZoomState {
  bool active = false;
  int pose_frames = 0;
  int lost_frames = 0;
  int release_frames = 4;  // ZOOM_RELEASE_FRAMES
  std::string modifier;    // zoom_modifier
  bool modifier_down = false;
};

struct PanState {
  bool active = false;
  int pose_frames = 0;
  int lost_frames = 0;
  int release_frames = 3;  // PAN_RELEASE_FRAMES
};

struct ScrollState {
  bool on = false;  // scroll_on
  int dir = 0;      // scroll_dir: +1 up, -1 down
};

class GestureActions {
 public:
  GestureActions(const ActionsConfig& config, const ActionPorts& ports);

  bool update_zoom(const FingerFlags& fingers, const HandLandmarks* landmarks);
  bool update_pan(const FingerFlags& fingers, const HandLandmarks* landmarks);
  bool update_scroll(const FingerFlags& fingers, const HandLandmarks* landmarks);
  void update_swipe(const HandLandmarks& landmarks);
  void swipe_back_sideways(const HandLandmarks* landmarks);

  void cancel_zoom();
  void cancel_pan();
  void cancel_scroll();
  void release_zoom_modifier();
  void release_synthetic_input();

  // Writes the status slot of the rail, only when the status changes.
  void set_status_emoji(const std::optional<std::string>& emoji);
  const std::optional<std::string>& status_emoji() const { return status_emoji_; }

  void set_rail(Rail* rail) { ports_.rail = rail; }

  const ActionsConfig& config() const { return config_; }
  ZoomState zoom;
  PanState pan;
  ScrollState scroll;

 private:
  ActionsConfig config_;
  ActionPorts ports_;
  std::optional<std::string> status_emoji_;
};

}  // namespace gestrix
