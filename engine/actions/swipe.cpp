// Swipe navigation: the recogniser, its direction readers, the sideways back
// rule, the palm-and-back detector and the swipe pose check.
#include <algorithm>
#include <cmath>

#include "engine/actions/gesture_actions.hpp"
#include "engine/actions/text.hpp"
#include "engine/config/hand_rules.hpp"

namespace gestrix {

using actions_text::format;

namespace {

// Samples younger than these count as "recent" when re-arming, and survive
// the re-arm.
constexpr double kSettleRecent = 0.18;
constexpr double kRearmKeep = 0.15;
// Share of the travel threshold a hand must come back to re-arm.
constexpr double kComeBackShare = 0.3;

// Sideways back rule (vertical axis).
constexpr double kSidewaysTrailAge = 0.5;
constexpr double kSidewaysCooldown = 0.8;
constexpr double kSidewaysSpans = 0.55;
constexpr double kSidewaysFloor = 0.07;
constexpr double kSidewaysDefaultScale = 0.2;
constexpr double kSidewaysDominance = 1.4;

// Palm-and-back detector.
constexpr double kPalmBackBase = 0.02;

// Drops the oldest samples while they are older than max_age. The trails are
// vectors kept from frame to frame: a few samples moved, nothing allocated.
template <class Sample>
void drop_older(std::vector<Sample>& trail, double now, double max_age) {
  auto first = trail.begin();
  while (first != trail.end() && now - first->t > max_age) ++first;
  trail.erase(trail.begin(), first);
}

}  // namespace

std::optional<Flip> GestureActions::hand_flipped(const HandLandmarks& landmarks) const {
  const double gap =
      landmarks[kWrist].y - landmarks[kThumbTip].y;  // > 0: thumb tip above the wrist
  if (gap > tuning.swipe.flip_up_margin) return Flip::kUp;
  if (gap < -tuning.swipe.flip_down_margin) return Flip::kDown;
  return std::nullopt;
}

double GestureActions::swipe_distance_needed(const HandLandmarks& landmarks) const {
  const double scale = hand_scale(landmarks);
  double needed = scale < 0.0001 ? tuning.swipe.travel
                                 : std::max(tuning.swipe.spans * scale, tuning.swipe.travel);
  if (tuning.swipe.axis == Axis::kVertical) needed *= tuning.swipe.vertical_travel_scale;
  return needed;
}

void GestureActions::update_swipe(const HandLandmarks& landmarks, double now) {
  ensure_open();
  const bool vertical = tuning.swipe.axis == Axis::kVertical;
  const Point& tracked = vertical ? landmarks[kIndexTip] : landmarks[kWrist];
  const auto axis = [vertical](double x, double y) { return vertical ? y : x; };
  const double pos = axis(tracked.x, tracked.y);
  const std::optional<Flip> flip = hand_flipped(landmarks);

  auto& trail = swipe.trail;
  trail.push_back({now, tracked.x, tracked.y, flip});
  drop_older(trail, now, tuning.swipe.window);

  if (!swipe.armed) {
    std::size_t recent_count = 0;
    double first_t = 0.0;
    double last_t = 0.0;
    double lo = 0.0;
    double hi = 0.0;
    for (const SwipeSample& s : trail) {
      if (now - s.t > kSettleRecent) continue;
      const double p = axis(s.x, s.y);
      if (recent_count == 0) {
        first_t = s.t;
        lo = hi = p;
      }
      last_t = s.t;
      lo = std::min(lo, p);
      hi = std::max(hi, p);
      ++recent_count;
    }
    const bool settled = recent_count >= 3 && last_t - first_t >= tuning.swipe.settle_window &&
                         hi - lo < tuning.swipe.settle;
    bool came_back = false;
    if (swipe.last_pos) {
      came_back = (pos - *swipe.last_pos) * (-swipe.last_dir) >=
                  swipe_distance_needed(landmarks) * kComeBackShare;
    }
    if (settled || came_back) {
      swipe.armed = true;
      std::erase_if(trail, [now](const SwipeSample& s) { return !(now - s.t <= kRearmKeep); });
    }
  }

  if (!swipe.armed) return;
  if (now - swipe.last_time < tuning.swipe.delay) return;
  if (trail.size() < 3) return;
  const double needed = swipe_distance_needed(landmarks);
  const double travel = pos - axis(trail.front().x, trail.front().y);
  if (std::fabs(travel) < needed) return;

  if (vertical && travel < 0) {
    // An upward flick starts with the fingertip at or below its knuckle and
    // ends with the finger extended.
    const double mcp_y = landmarks[kIndexMcp].y;
    const bool extended = landmarks[kIndexTip].y < landmarks[kIndexPip].y;
    if (trail.front().y < mcp_y || !extended) {
      ports_.log.debug("Forward flick ignored: not a fingers-down -> extended flick");
      return;
    }
  }

  FlipReadings readings;
  for (const SwipeSample& s : trail) {
    if (s.flip) readings.add(*s.flip);
  }
  const std::optional<SwipeDirection> direction =
      vertical ? vertical_swipe_direction(travel)
               : horizontal_swipe_direction(travel, flip, readings, needed);
  if (!direction) return;

  ports_.log.info(format("Swipe: travel=%+.3f (needed %.3f) axis=%s hand=%s -> %s", travel, needed,
                         word_cstr(tuning.swipe.axis), flip ? word_cstr(*flip) : "None",
                         word_cstr(*direction)));
  fire_swipe(*direction, SwipeDisplay::kRail);
  swipe.last_time = now;
  swipe.armed = false;
  swipe.last_dir = travel > 0 ? 1 : -1;
  swipe.last_pos = pos;
  trail.clear();
  // One movement, one swipe: the sideways rule starts its trail afresh, so it
  // cannot fire "prev" for the stroke that has just fired here.
  swipe.hswipe_trail.clear();
}

std::optional<SwipeDirection> GestureActions::horizontal_swipe_direction(
    double travel, std::optional<Flip> flip, const FlipReadings& readings, double needed) {
  if (!flip) {
    ports_.log.debug("Swipe ignored: cannot tell whether the hand is flipped");
    return std::nullopt;
  }
  if (readings.count < static_cast<std::size_t>(std::max(0, tuning.swipe.flip_frames))) {
    ports_.log.debug("Swipe ignored: not enough readable frames");
    return std::nullopt;
  }
  SwipeDirection candidate;
  if (travel < 0 && *flip == Flip::kUp) {
    candidate = SwipeDirection::kNext;
  } else if (travel > 0 && *flip == Flip::kDown) {
    candidate = SwipeDirection::kPrev;
  } else {
    ports_.log.debugf("Swipe ignored: travel=%+.3f with the hand '%s'", travel, word_cstr(*flip));
    return std::nullopt;
  }
  const double agreement = static_cast<double>(readings.agreeing(*flip)) /
                           static_cast<double>(std::max<std::size_t>(1, readings.count));
  if (candidate == SwipeDirection::kPrev) {
    if (agreement < tuning.swipe.agree_backward) {
      ports_.log.debugf("Backward swipe ignored: only %.0f%% agreed", agreement * 100.0);
      return std::nullopt;
    }
    if (std::fabs(travel) < needed * tuning.swipe.backward_travel_bonus) {
      ports_.log.debug("Backward swipe ignored: sweep too short");
      return std::nullopt;
    }
    return candidate;
  }
  if (agreement < tuning.swipe.agree_forward) {
    ports_.log.debugf("Swipe ignored: only %.0f%% agreed", agreement * 100.0);
    return std::nullopt;
  }
  return candidate;
}

std::optional<SwipeDirection> GestureActions::vertical_swipe_direction(double travel) {
  if (travel >= 0) return std::nullopt;
  const double cross =
      swipe.trail.empty() ? 0.0 : std::fabs(swipe.trail.back().x - swipe.trail.front().x);
  if (std::fabs(travel) < cross * tuning.swipe.vertical_dominance) {
    ports_.log.debugf("Swipe ignored: sideways travel %.3f rivals vertical %.3f", cross,
                      std::fabs(travel));
    return std::nullopt;
  }
  return SwipeDirection::kNext;
}

void GestureActions::swipe_back_sideways(const HandLandmarks* landmarks, double now) {
  ensure_open();
  if (landmarks == nullptr) return;
  const Point& wrist = (*landmarks)[kWrist];
  auto& trail = swipe.hswipe_trail;
  trail.push_back({now, wrist.x, wrist.y});
  drop_older(trail, now, kSidewaysTrailAge);
  if (trail.size() < 3) return;
  if (now - swipe.last_back_time < kSidewaysCooldown) return;
  double scale = hand_scale(*landmarks);
  if (scale == 0.0) scale = kSidewaysDefaultScale;
  const double dx = wrist.x - trail.front().x;
  const double dy = wrist.y - trail.front().y;
  const double need = std::max(kSidewaysSpans * scale, kSidewaysFloor);
  if (std::fabs(dx) > need && std::fabs(dx) > kSidewaysDominance * std::fabs(dy)) {
    fire_swipe(SwipeDirection::kPrev, SwipeDisplay::kRail);
    swipe.last_back_time = now;
    swipe.last_time = now;
    swipe.armed = false;
    swipe.trail.clear();
    trail.clear();
    ports_.log.info("Sideways swipe -> backward (prev)");
  }
}

void GestureActions::enhanced_swipe_detection(const HandLandmarks* landmarks, double now) {
  ensure_open();
  if (landmarks == nullptr) return;
  const HandLandmarks& lm = *landmarks;
  const double wrist_x = lm[kWrist].x;
  const std::optional<HandSide> side = detect_palm_or_back(lm);
  const double hand_size =
      std::hypot(lm[kMiddleTip].x - lm[kWrist].x, lm[kMiddleTip].y - lm[kWrist].y);

  // Thresholds grow as the hand shrinks in the picture (further away).
  const double scale_factor = 0.3 / std::max(hand_size, 0.1);
  const double forward = std::clamp(kPalmBackBase * scale_factor, 0.01, 0.15);
  const double backward = std::clamp(kPalmBackBase * scale_factor * 1.5, 0.01, 0.2);
  ports_.log.debugf("Hand size: %.3f, Forward threshold: %.3f, Backward threshold: %.3f", hand_size,
                    forward, backward);

  if (swipe.prev_x && swipe.prev_side) {
    const double delta_x = wrist_x - *swipe.prev_x;
    if (now - swipe.last_time > tuning.swipe.delay) {
      const HandSide prev_side = *swipe.prev_side;
      bool fired = false;
      if (prev_side == HandSide::kBack2 && side == HandSide::kPalm2 && delta_x > backward) {
        ports_.log.info(
            format("Backward swipe detected! (delta: %.3f, threshold: %.3f)", delta_x, backward));
        fire_swipe(SwipeDirection::kPrev);
        fired = true;
      } else if (prev_side == HandSide::kPalm1 && side == HandSide::kBack1 && delta_x < -forward) {
        ports_.log.info(
            format("Forward swipe detected! (delta: %.3f, threshold: %.3f)", delta_x, -forward));
        fire_swipe(SwipeDirection::kNext);
        fired = true;
      } else if (prev_side == HandSide::kPalm2 && side == HandSide::kBack2 && delta_x < -forward) {
        if (lm[kThumbTip].y < lm[kWrist].y) {
          ports_.log.info(format("Forward swipe detected (alt path)! (delta: %.3f)", delta_x));
          fire_swipe(SwipeDirection::kNext);
          fired = true;
        } else {
          ports_.log.info("Ignored alt forward swipe (hand is reversed/backward posture)");
        }
      }
      if (fired) {
        swipe.last_time = now;
        swipe.during_swipe = true;
        swipe.protection_frames = tuning.swipe.protection_duration;
      }
    }
  }
  swipe.prev_x = wrist_x;
  swipe.prev_side = side;
}

bool GestureActions::is_valid_swipe_gesture(const HandLandmarks* landmarks,
                                            const FingerFlags* fingers) {
  if (landmarks == nullptr) return false;
  if (fingers != nullptr) {
    const FingerFlags& f = *fingers;
    const int total = f[0] + f[1] + f[2] + f[3] + f[4];
    if (total == 1) return false;
    if (total >= 4) return true;
    if (f[1] != 1) return false;
    return f[2] + f[3] + f[4] == 0;
  }
  const FingerFlags f = fingers_from_landmarks(*landmarks);
  const int index = f[1], middle = f[2], ring = f[3], pinky = f[4];
  const int thumb = f[0];
  const int total = thumb + index + middle + ring + pinky;
  if (total >= 4) return true;
  if (index == 1 && middle + ring + pinky <= 1) return true;
  if (index == 1 && middle == 1 && ring + pinky == 0) return true;
  return false;
}

}  // namespace gestrix
