// The windows that only a Python host asks for, beside the engine's rail:
// the legacy indicators and mode label on the rail's canvas, the emoji
// overlay window with its picture and text overlays, and the posted routes
// into the rail's swipe overlay. The engine itself never calls them.
//
// TkOverlays is a second client of the rail's Tk host: it posts, times and
// checks its thread there, reads the rail's windows it needs (the rail
// window and canvas, the swipe overlay), and follows the rail's life as a
// RailClient. Create, use and destroy it with the GIL held, and destroy it
// before its rail.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/tk/tk_feedback.hpp"

namespace gestrix::feedback {

namespace py = pybind11;

// What the legacy indicators read of the controller. Empty members answer
// false.
struct OverlayHooks {
  std::function<bool()> controller_active;
  std::function<bool()> was_deactivated;
  std::function<bool()> stop_event_set;
  std::function<bool()> flip_camera;
};

inline constexpr const char* kDefaultPicturePath = "emoji_images/pointing_left.png";
inline constexpr int kDefaultPictureSize = 200;
inline constexpr int kDefaultFontSize = 100;

class TkOverlays final : public RailClient {
 public:
  // Adds the legacy indicators to |rail| at once when its canvas is built,
  // else when it is.
  TkOverlays(TkFeedback& rail, OverlayHooks hooks = {});
  ~TkOverlays();
  TkOverlays(const TkOverlays&) = delete;
  TkOverlays& operator=(const TkOverlays&) = delete;

  TkFeedback& rail() { return rail_; }

  // --- legacy indicators ---------------------------------------------------
  void update_taskbar();
  void set_red_taskbar_active(bool active);
  void update_swipe_mode_label();
  void set_mode_label_text(const std::string& text);

  // --- emoji overlay window ------------------------------------------------
  void setup_emoji_overlay();
  void show_swipe_emoji(const std::string& emoji = kDefaultEmoji,
                        int duration = kDefaultDurationMs);
  void hide_emoji();
  void hide_swipe_emoji();
  void show_swipe_left();
  void show_swipe_right();

  // --- picture and text overlays -------------------------------------------
  void show_emoji_middle(const std::string& emoji_path = kDefaultPicturePath,
                         int duration = kDefaultDurationMs, double rotation = 0.0,
                         int size = kDefaultPictureSize);
  void show_emoji_middle_safe(const std::string& emoji_path = kDefaultPicturePath,
                              int duration = kDefaultDurationMs, double rotation = 0.0,
                              int size = kDefaultPictureSize);
  void create_emoji_overlay(const std::string& emoji_path, int duration, double rotation,
                            int size);  // _create_emoji_overlay
  void show_emoji_middle_text_safe(const std::string& emoji = kDefaultEmoji,
                                   int duration = kDefaultDurationMs,
                                   int font_size = kDefaultFontSize);
  void create_text_emoji_overlay(const std::string& emoji, int duration,
                                 int font_size);  // _create_text_emoji_overlay
  void hide_emoji_overlay();
  void hide_emoji_overlay_now();  // _hide_emoji_overlay

  // --- the rail's swipe overlay, posted ------------------------------------
  void show_emoji_simple_safe(const std::string& emoji = kDefaultEmoji,
                              int duration = kDefaultDurationMs);
  void update_swipe_label(const std::string& emoji, int duration);  // _update_swipe_label

  // --- fields, as the controller's Python face shows them ------------------
  // Tk objects are None until built.
  py::object emoji_overlay, emoji_overlay_label;  // emoji_label is the same label
  std::optional<int> st3_indicator, st3_red_indicator;
  py::object mode_label;

  bool emoji_visible = false;
  bool st3_active = false;
  bool st3_red_active = false;
  std::optional<TimerQueue::Id> after_id;

  // --- RailClient ------------------------------------------------------------
  void rail_built() override;
  void rail_coloured(const py::str& colour) override;
  void rail_closing() override;

 private:
  // Queues |fn| and returns true when called off the toolkit's thread.
  bool defer(std::function<void()> fn);
  // Runs |fn| on the toolkit's thread at the next pump, while this object
  // lives.
  void post(std::function<void()> fn);
  // Runs |fn| after |ms| at a pump, while this object lives.
  TimerQueue::Id after(int ms, std::function<void()> fn);
  void set_item_state(std::optional<int> item, bool shown, const char* name);
  // Shows |emoji| in the emoji overlay and withdraws the window a second
  // later.
  void show_swipe_side(const std::string& emoji);
  void show_picture(const std::string& emoji_path, int duration, double rotation, int size,
                    bool immediate);
  void build_overlay_window(const py::object& label_options, bool immediate);
  bool overlay_exists() const;
  void show_overlay(const py::object& screen_source, int width, int height, int duration);

  TkFeedback& rail_;
  OverlayHooks hooks_;
  std::optional<int> mode_label_item_;
  // Expires with this object; queued work holds a weak reference.
  std::shared_ptr<TkOverlays*> alive_;
};

}  // namespace gestrix::feedback
