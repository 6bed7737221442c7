// The engine's on-screen feedback in Tk, built from C++ through tkinter so
// that a host's own tkinter root can be the parent: the side rail with its two
// emoji slots and stop button, and the swipe overlay.
//
// TkFeedback is the engine's Rail: its pump() is the one place where Tk
// events and the engine's feedback timers run. Every method that touches Tk,
// called from a thread other than the one that built the object, is queued
// and runs at the next pump instead (Tk must only be used from its thread).
// Python objects are held throughout: create, use and destroy a TkFeedback
// with the GIL held; the Rail methods take the GIL themselves.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/ports.hpp"
#include "engine/feedback/rail_logic.hpp"
#include "engine/tk/tk_host.hpp"

namespace gestrix::feedback {

namespace py = pybind11;

// What the rail reads of the platform layer. Empty members take the defaults
// noted.
struct FeedbackHooks {
  // The global left button: true down, false up, nothing when unknown.
  // Default: osbackend.mouse_left_pressed().
  std::function<std::optional<bool>()> mouse_left_pressed;
  // Keeps a window above every space; truthy on success.
  // Default: osbackend.pin_window(window).
  std::function<bool(py::handle)> pin_window;
};

inline constexpr const char* kDefaultEmoji = "👈";
inline constexpr int kDefaultDurationMs = 2000;

// Windows of another part that live on the rail or beside it and share its
// life: they add their items to each rail canvas built, take the rail's
// colour, and are put away when the rail closes. Called on the toolkit's
// thread with the GIL held.
class RailClient {
 public:
  virtual void rail_built() = 0;
  virtual void rail_coloured(const py::str& colour) = 0;
  virtual void rail_closing() = 0;

 protected:
  ~RailClient() = default;
};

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

  // A client stays registered until removed; remove it before it goes.
  void add_client(RailClient& client);
  void remove_client(RailClient& client);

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

  double rail_created_at = 0.0;
  bool stop_requested = false;
  bool swipe_visible = false;
  StopPoll stop_poll;  // stop_click_armed, stop_press_origin

 private:
  // Runs |fn| on the toolkit's thread at the next pump, while the rail
  // lives; safe from any thread and without the GIL.
  void post(std::function<void()> fn);
  // Queues |fn| and returns true when called off the toolkit's thread.
  bool defer(std::function<void()> fn);
  py::object parent_window();
  py::object make_toplevel(const py::object& parent);
  std::optional<bool> mouse_left_pressed();

  Clock& clock_;
  Log& log_;
  FeedbackHooks hooks_;
  std::shared_ptr<tk::TkHost> host_;
  bool owns_host_ = false;
  py::object tkinter_;
  std::vector<RailClient*> clients_;
  bool closed_ = false;
  // When stop_pressed() next asks X where the pointer is.
  std::chrono::steady_clock::time_point next_pointer_poll_{};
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

}  // namespace gestrix::feedback
