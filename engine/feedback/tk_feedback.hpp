// The engine's on-screen feedback in Tk, built from C++ through tkinter so
// that a host's own tkinter root can be the parent: the side rail with its two
// emoji slots and stop button, the swipe overlay, the legacy indicators and
// the emoji overlay window with its picture and text overlays.
//
// TkFeedback is the engine's Rail: its pump() is the one place where Tk
// events and the engine's feedback timers run. Every method that touches Tk,
// called from a thread other than the one that built the object, is queued
// and runs at the next pump instead (Tk must only be used from its thread).
// Python objects are held throughout: create, use and destroy a TkFeedback
// with the GIL held; the Rail methods take the GIL themselves.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/core/ports.hpp"
#include "engine/feedback/rail_logic.hpp"
#include "engine/tk/tk_host.hpp"

namespace gestrix::feedback {

namespace py = pybind11;

// What the feedback reads of its controller and of the platform layer. Empty
// members take the defaults noted.
struct FeedbackHooks {
  std::function<bool()> controller_active;  // default: false
  std::function<bool()> was_deactivated;    // default: false
  std::function<bool()> stop_event_set;     // default: false
  std::function<bool()> flip_camera;        // default: false
  // The global left button: true down, false up, nothing when unknown.
  // Default: osbackend.mouse_left_pressed().
  std::function<std::optional<bool>()> mouse_left_pressed;
  // Keeps a window above every space; truthy on success.
  // Default: osbackend.pin_window(window).
  std::function<bool(py::handle)> pin_window;
};

inline constexpr const char* kDefaultEmoji = "👈";
inline constexpr int kDefaultDurationMs = 2000;
inline constexpr const char* kDefaultPicturePath = "emoji_images/pointing_left.png";
inline constexpr int kDefaultPictureSize = 200;
inline constexpr int kDefaultFontSize = 100;

class TkFeedback final : public Rail {
 public:
  // |root| is the host's tkinter root, or None for Tk's default root; the
  // rail makes its own Tk host and lets go of it when closed.
  TkFeedback(py::object root, Clock& clock, Log& log, FeedbackHooks hooks = {});
  // A rail under a Tk host shared with other windows, which outlives it.
  TkFeedback(std::shared_ptr<tk::TkHost> host, Clock& clock, Log& log, FeedbackHooks hooks = {});
  ~TkFeedback() override;
  TkFeedback(const TkFeedback&) = delete;
  TkFeedback& operator=(const TkFeedback&) = delete;

  // --- Rail port -----------------------------------------------------------
  void set_emoji(const std::string& emoji, RailSlot slot) override;
  void show_status(const std::string& emoji) override;
  void set_active(bool active) override;
  void after(int ms, std::function<void()> callback) override;
  bool stop_pressed() override;
  int screen_width() override;
  void pump() override;
  void close() override;

  // --- side rail -----------------------------------------------------------
  void setup_taskbar();
  // |position| is a slot's word; anything else throws std::invalid_argument.
  void set_taskbar_emoji(const std::string& emoji, std::string_view position = "hand");
  void set_slot_emoji(const std::string& emoji, RailSlot slot);
  void set_taskbar_active(bool active);
  void pin_rail_everywhere();

  // --- stop button ---------------------------------------------------------
  void build_stop_button(int cx, int cy);
  void poll_stop_button();
  void request_stop();

  // --- swipe overlay -------------------------------------------------------
  void setup_swipe_overlay();
  void show_swipe(const std::string& emoji = kDefaultEmoji, int duration = kDefaultDurationMs);
  void hide_swipe();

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
  void show_emoji_simple_safe(const std::string& emoji = kDefaultEmoji,
                              int duration = kDefaultDurationMs);
  void update_swipe_label(const std::string& emoji, int duration);  // _update_swipe_label

  // Runs |fn| on the toolkit's thread at the next pump; safe from any thread
  // and without the GIL.
  void post(std::function<void()> fn);
  bool on_toolkit_thread() const { return host_->on_thread(); }
  bool closed() const { return closed_; }
  std::size_t pending_timers() const { return host_->pending(); }
  tk::TkHost& host() { return *host_; }

  // --- fields, as the controller's Python face shows them ------------------
  // Tk objects are None until built.
  py::object root;
  py::object taskbar, taskbar_canvas, taskbar_hand_label, taskbar_swipe_label;
  std::optional<int> stop_button_face, stop_button_glyph;
  py::object swipe_overlay, swipe_label;
  py::object emoji_overlay, emoji_overlay_label;  // emoji_label is the same label
  std::optional<int> st3_indicator, st3_red_indicator;
  py::object mode_label;

  double rail_created_at = 0.0;
  bool stop_requested = false;
  bool swipe_visible = false;
  bool emoji_visible = false;
  bool st3_active = false;
  bool st3_red_active = false;
  std::optional<TimerQueue::Id> after_id;
  StopPoll stop_poll;  // stop_click_armed, stop_press_origin

 private:
  // Queues |fn| and returns true when called off the toolkit's thread.
  bool defer(std::function<void()> fn);
  py::object parent_window();
  py::object make_toplevel(const py::object& parent);
  py::object require(const py::object& field, const char* name) const;
  std::optional<bool> mouse_left_pressed();
  void show_picture(const std::string& emoji_path, int duration, double rotation, int size,
                    bool immediate);
  void build_overlay_window(const py::object& label_options, bool immediate);
  void set_item_state(std::optional<int> item, bool shown, const char* name);

  Clock& clock_;
  Log& log_;
  FeedbackHooks hooks_;
  std::shared_ptr<tk::TkHost> host_;
  bool owns_host_ = false;
  py::object tkinter_;
  std::optional<int> mode_label_item_;
  bool closed_ = false;
  // Expires with this object; Tk callbacks hold a weak reference.
  std::shared_ptr<TkFeedback*> alive_;
};

// The rail as the controller's constructor builds it: the rail window (pinned
// through the platform layer), then the withdrawn swipe overlay, then the
// idle colour. Errors of any step pass to the caller.
std::unique_ptr<TkFeedback> build_tk_rail(py::object root, Clock& clock, Log& log,
                                          FeedbackHooks hooks = {});
std::unique_ptr<TkFeedback> build_tk_rail(std::shared_ptr<tk::TkHost> host, Clock& clock, Log& log,
                                          FeedbackHooks hooks = {});

// The Tk feedback behind a controller's rail, for its Python face. A rail
// without windows (none, or a headless one) has none of the feedback fields:
// AttributeError naming |field|.
TkFeedback& tk_feedback_of(Rail* rail, const char* field);

}  // namespace gestrix::feedback
