#include "engine/actions/gesture_actions.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "engine/actions/text.hpp"
#include "engine/config/sensitivity.hpp"
#include "engine/config/tables.hpp"
#include "engine/config/zoom_method.hpp"

namespace gestrix {

using actions_text::format;

// The rail's clear timers hold this through a weak reference: a timer only
// clears the slot when no later swipe has shown its emoji since.
struct GestureActions::EmojiTimers {
  unsigned long long generation = 0;
};

ActionTuning tune_actions(const TuningChoices& config) {
  ActionTuning t;

  ZoomTuning& zoom = t.zoom;
  zoom.sensitivity = clamp_sensitivity(config.zoom_sensitivity);
  double f = sensitivity_factor(zoom.sensitivity);
  zoom.deadzone = shrink(zoom.deadzone, f, 0.02);
  zoom.out_deadzone = shrink(zoom.out_deadzone, f, 0.02);
  zoom.min_interval = shrink(zoom.min_interval, f, 0.03);
  zoom.out_interval = shrink(zoom.out_interval, f, 0.03);
  zoom.key_interval = shrink(zoom.key_interval, f, 0.08);
  zoom.key_turbo_interval = shrink(zoom.key_turbo_interval, f, 0.06);
  zoom.turbo_interval = shrink(zoom.turbo_interval, f, 0.03);
  zoom.turbo_out_interval = shrink(zoom.turbo_out_interval, f, 0.03);
  zoom.reverse_min = shrink(zoom.reverse_min, f, 0.015);

  PanTuning& pan = t.pan;
  pan.sensitivity = clamp_sensitivity(config.drag_sensitivity);
  f = sensitivity_factor(pan.sensitivity);
  pan.gain = 55.0 * f;
  pan.deadzone = shrink(pan.deadzone, f, 0.002);
  pan.max_ticks = std::max(1, static_cast<int>(std::nearbyint(3.0 * f)));

  ScrollTuning& scroll = t.scroll;
  scroll.sensitivity = clamp_sensitivity(config.scroll_sensitivity);
  f = sensitivity_factor(scroll.sensitivity);
  scroll.ticks = std::max(1, static_cast<int>(std::nearbyint(2.0 * f)));
  scroll.interval = shrink(scroll.interval, f, 0.03);
  scroll.fast_after = shrink(scroll.fast_after, f, 1.0);

  SwipeTuning& swipe = t.swipe;
  swipe.target = config.swipe_target;
  swipe.axis = config.swipe_axis;
  swipe.sensitivity = clamp_sensitivity(config.swipe_sensitivity);
  const SwipeTuningEntry& entry = swipe_tuning_of(swipe.target);
  f = sensitivity_factor(swipe.sensitivity);
  swipe.spans = shrink(entry.spans, f, 0.25);
  swipe.travel = shrink(entry.floor, f, 0.035);
  swipe.delay = shrink(entry.cooldown, f, 0.35);
  return t;
}

GestureActions::GestureActions(const ActionsConfig& config, const ActionPorts& ports)
    : tuning(tune_actions(config)),
      switches_(config),
      ports_(ports),
      emoji_timers_(std::make_shared<EmojiTimers>()) {
  zoom.modifier = ports_.platform.zoom_modifier();
  const SwipeTuning& swipe_tuning = tuning.swipe;
  const std::string target_label(entry_of(swipe_tuning.target).label);
  const std::string axis_label(entry_of(swipe_tuning.axis).label);
  ports_.log.info(format("Swipe target: %s axis=%s (%.2f hand widths, floor %.3f, cooldown %.2fs)",
                         target_label.c_str(), axis_label.c_str(), swipe_tuning.spans,
                         swipe_tuning.travel, swipe_tuning.delay));
}

void GestureActions::set_rail(Rail* rail) {
  ports_.rail = rail;
}

namespace {

std::filesystem::path default_zoom_overrides_file() {
  // The home folder: HOME, else the password entry (the host reads it the same way).
  std::filesystem::path home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  return home / kZoomOverridesFileName;
}

}  // namespace

ZoomMethod GestureActions::zoom_method_for(const std::optional<std::string>& app_id) {
  if (ports_.zoom_method_for) return ports_.zoom_method_for(app_id);
  if (!app_id || app_id->empty()) return kDefaultZoomMethod;
  return gestrix::zoom_method_for(*app_id, default_zoom_overrides_file(), ports_.log);
}

ActionsClosed::ActionsClosed()
    : std::logic_error(
          "the controller has stopped: its run has returned or it was closed, "
          "so it sends no more input") {}

void GestureActions::ensure_open() const {
  if (closed_) throw ActionsClosed();
}

void check_ticks(const char* name, long long ticks) {
  if (ticks < -kMaxTicksPerStep || ticks > kMaxTicksPerStep) {
    throw std::invalid_argument(std::string(name) + " " + std::to_string(ticks) +
                                " is out of range: at most " + std::to_string(kMaxTicksPerStep) +
                                " a step");
  }
}

// ---- scroll-event sink and hand measures ----

bool GestureActions::emit_scroll(int v_ticks, int h_ticks, ScrollUnit unit) {
  ensure_open();
  check_ticks("v_ticks", v_ticks);
  check_ticks("h_ticks", h_ticks);
  const ScrollResult result = ports_.platform.emit_scroll(
      v_ticks, h_ticks, unit, zoom.modifier_down, tuning.pan.hscroll_sign);
  if (result != ScrollResult::kUnavailable) return result == ScrollResult::kPosted;

  // The plain wheel knows only vertical notches: horizontal ones and the
  // modifier are lost here, and a step that posts nothing has not been posted.
  if (v_ticks == 0) return h_ticks == 0;
  try {
    ports_.input.wheel(v_ticks);
  } catch (const std::exception& e) {
    ports_.log.error(std::string("Scroll event failed: ") + e.what());
    return false;
  }
  return true;
}

double GestureActions::hand_scale(const HandLandmarks& landmarks) {
  const Point& wrist = landmarks[kWrist];
  const Point& knuckle = landmarks[kMiddleMcp];
  return std::hypot(knuckle.x - wrist.x, knuckle.y - wrist.y);
}

std::optional<double> GestureActions::pinch_ratio(const HandLandmarks& landmarks) {
  const double scale = hand_scale(landmarks);
  if (scale < 0.0001) return std::nullopt;
  const Point& thumb = landmarks[kThumbTip];
  const Point& index = landmarks[kIndexTip];
  return std::hypot(index.x - thumb.x, index.y - thumb.y) / scale;
}

// ---- release of held input and status emoji ----

void GestureActions::release_synthetic_input() {
  cancel_zoom();
  cancel_pan();
  cancel_scroll();
  set_status_emoji(std::string());
}

void GestureActions::close() {
  closed_ = true;
  // Closed first: whatever the release meets, nothing new is sent after it.
  release_synthetic_input();
}

void GestureActions::set_status_emoji(const std::optional<std::string>& emoji) {
  if (ports_.rail == nullptr || emoji == status_emoji_) return;
  status_emoji_ = emoji;
  ports_.rail->show_status(emoji.value_or(std::string()));
}

// ---- swipe firing ----

void GestureActions::fire_swipe(SwipeDirection direction, SwipeDisplay display) {
  ensure_open();
  const SwipeTargetEntry& spec = entry_of(tuning.swipe.target);
  const bool next = direction == SwipeDirection::kNext;
  const std::string key(next ? spec.next : spec.prev);
  const std::string emoji(next ? spec.next_emoji : spec.prev_emoji);

  if (display == SwipeDisplay::kRail) {
    if (Rail* rail = ports_.rail) {
      rail->set_emoji(emoji, RailSlot::kSwipe);
      const unsigned long long generation = ++emoji_timers_->generation;
      std::weak_ptr<EmojiTimers> timers = emoji_timers_;
      rail->after(3000, [timers, generation, rail] {
        const auto live = timers.lock();
        if (live && live->generation == generation)
          rail->set_emoji(std::string(), RailSlot::kSwipe);
      });
    }
  } else if (ports_.show_swipe) {
    ports_.show_swipe(emoji, 2000);
  }

  ports_.input.press(key);
  ports_.log.info(format("Swipe %s -> '%s' (%s)", word_cstr(direction), key.c_str(),
                         std::string(spec.label).c_str()));
}

}  // namespace gestrix
