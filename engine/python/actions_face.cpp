#include "engine/python/actions_face.hpp"

#include <pybind11/stl.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/actions/gesture_actions.hpp"
#include "engine/python/controller.hpp"
#include "engine/python/words.hpp"
#include "osbackend/x11_platform.hpp"

namespace gestrix::actions_face {

// A coordinate of a hand landmark: NaN or infinity would be turned into
// input (a pinch of infinite width, a pan of NaN notches), so it is refused.
double finite_coordinate(const py::handle& value) {
  const double v = value.cast<double>();
  if (!std::isfinite(v)) throw py::value_error("hand landmarks must be finite numbers");
  return v;
}

namespace {

// A landmark record's `landmark` member, or the object itself.
py::object landmark_points(const py::object& landmarks) {
  if (py::hasattr(landmarks, "landmark")) return landmarks.attr("landmark");
  return landmarks;
}

// A point with x and y attributes (and z when it has one), or a sequence.
Point to_point(const py::handle& p) {
  if (py::hasattr(p, "x")) {
    const double z = py::hasattr(p, "z") ? finite_coordinate(p.attr("z")) : 0.0;
    return {finite_coordinate(p.attr("x")), finite_coordinate(p.attr("y")), z};
  }
  const auto seq = py::reinterpret_borrow<py::sequence>(p);
  return {finite_coordinate(seq[0]), finite_coordinate(seq[1]), 0.0};
}

HandLandmarks to_landmarks(const py::object& landmarks) {
  const py::object points = landmark_points(landmarks);
  if (!py::isinstance<py::sequence>(points)) {
    throw py::type_error("hand landmarks must be a sequence of points or have a 'landmark' member");
  }
  const auto seq = py::reinterpret_borrow<py::sequence>(points);
  if (py::len(seq) < static_cast<std::size_t>(kLandmarkCount)) {
    throw py::index_error("hand landmarks need 21 points");
  }
  HandLandmarks out{};
  for (int i = 0; i < kLandmarkCount; ++i) out[i] = to_point(seq[static_cast<std::size_t>(i)]);
  return out;
}

// Five finger flags; each entry taken as Python's int() does.
FingerFlags to_fingers(const py::object& fingers) {
  const auto seq = fingers.cast<py::sequence>();
  if (py::len(seq) < 5) throw py::index_error("finger flags need 5 entries");
  FingerFlags out{};
  for (std::size_t i = 0; i < 5; ++i) out[i] = py::int_(seq[i]).cast<int>();
  return out;
}

std::optional<FingerFlags> to_optional_fingers(const py::object& fingers) {
  if (fingers.is_none()) return std::nullopt;
  return to_fingers(fingers);
}

const HandLandmarks* ptr(const std::optional<HandLandmarks>& lm) {
  return lm ? &*lm : nullptr;
}

// `named(name)` gives the function that finds the state behind field `name`.
template <class Cls, class Named, class Group, class V>
void field(Cls& cls, const char* name, Named named, Group GestureActions::*group,
           V Group::*member) {
  using T = typename Cls::type;
  const auto get = named(name);
  cls.def_property(
      name, [get, group, member](T& self) -> V { return (get(self).*group).*member; },
      [get, group, member](T& self, V value) { (get(self).*group).*member = std::move(value); });
}

// A tuning value: `part` is the gesture's tuning within ActionTuning.
template <class Cls, class Named, class Part, class V>
void tuning_field(Cls& cls, const char* name, Named named, Part ActionTuning::*part,
                  V Part::*member) {
  using T = typename Cls::type;
  const auto get = named(name);
  cls.def_property(
      name, [get, part, member](T& self) -> V { return (get(self).tuning.*part).*member; },
      [get, part, member](T& self, V value) {
        (get(self).tuning.*part).*member = std::move(value);
      });
}

// A choice read and written as its word; a word that names none of its
// values means `fallback`.
template <class Cls, class Named, class E, class Ref>
void word_field(Cls& cls, const char* name, Named named, Ref ref, E fallback) {
  using T = typename Cls::type;
  const auto get = named(name);
  cls.def_property(
      name, [get, ref](T& self) { return python::word_text(ref(get(self))); },
      [get, ref, fallback](T& self, const std::string& word) {
        ref(get(self)) = from_word_or(word, fallback);
      });
}

template <class Cls, class Named, class V>
void setting(Cls& cls, const char* name, Named named, V FeatureSwitches::*member) {
  using T = typename Cls::type;
  const auto get = named(name);
  cls.def_property(
      name, [get, member](T& self) -> V { return get(self).config().*member; },
      [get, member](T& self, V value) { get(self).config().*member = std::move(value); });
}

template <class Cls, class Get, class Find>
void add_gesture_actions(Cls& cls, Get get, Find find) {
  using T = typename Cls::type;
  using G = GestureActions;
  // A field of a controller without gesture state does not exist: the error
  // names that field.
  const auto named = [find](const char* name) {
    return [find, name](T& self) -> GestureActions& {
      if (GestureActions* a = find(self)) return *a;
      const std::string type = py::str(py::type::handle_of<T>().attr("__name__"));
      throw py::attribute_error("'" + type + "' object has no attribute '" + name + "'");
    };
  };

  // ---- zoom ----
  setting(cls, "zoom_enabled", named, &FeatureSwitches::zoom_enabled);
  field(cls, "zoom_active", named, &G::zoom, &ZoomState::active);
  field(cls, "zoom_ref_pinch", named, &G::zoom, &ZoomState::ref_pinch);
  field(cls, "zoom_pose_frames", named, &G::zoom, &ZoomState::pose_frames);
  field(cls, "zoom_lost_frames", named, &G::zoom, &ZoomState::lost_frames);
  tuning_field(cls, "ZOOM_POSE_FRAMES", named, &ActionTuning::zoom, &ZoomTuning::pose_frames);
  tuning_field(cls, "ZOOM_RELEASE_FRAMES", named, &ActionTuning::zoom, &ZoomTuning::release_frames);
  tuning_field(cls, "ZOOM_MAX_TICKS", named, &ActionTuning::zoom, &ZoomTuning::max_ticks);
  tuning_field(cls, "ZOOM_DEADZONE", named, &ActionTuning::zoom, &ZoomTuning::deadzone);
  tuning_field(cls, "ZOOM_MIN_INTERVAL", named, &ActionTuning::zoom, &ZoomTuning::min_interval);
  tuning_field(cls, "ZOOM_OUT_DEADZONE", named, &ActionTuning::zoom, &ZoomTuning::out_deadzone);
  tuning_field(cls, "ZOOM_OUT_INTERVAL", named, &ActionTuning::zoom, &ZoomTuning::out_interval);
  tuning_field(cls, "ZOOM_KEY_INTERVAL", named, &ActionTuning::zoom, &ZoomTuning::key_interval);
  tuning_field(cls, "ZOOM_KEY_TURBO_INTERVAL", named, &ActionTuning::zoom,
               &ZoomTuning::key_turbo_interval);
  // A method other than "keys" takes the scroll route, as the default does.
  word_field(
      cls, "zoom_method", named, [](G& a) -> ZoomMethod& { return a.zoom.method; },
      kDefaultZoomMethod);
  field(cls, "zoom_target_app", named, &G::zoom, &ZoomState::target_app);
  tuning_field(cls, "ZOOM_TURBO_INTERVAL", named, &ActionTuning::zoom, &ZoomTuning::turbo_interval);
  tuning_field(cls, "ZOOM_TURBO_OUT_INTERVAL", named, &ActionTuning::zoom,
               &ZoomTuning::turbo_out_interval);
  tuning_field(cls, "ZOOM_TURBO_NEUTRAL", named, &ActionTuning::zoom, &ZoomTuning::turbo_neutral);
  field(cls, "zoom_engage_pinch", named, &G::zoom, &ZoomState::engage_pinch);
  tuning_field(cls, "ZOOM_REVERSE_DELAY", named, &ActionTuning::zoom, &ZoomTuning::reverse_delay);
  tuning_field(cls, "ZOOM_REVERSE_MULT", named, &ActionTuning::zoom, &ZoomTuning::reverse_mult);
  tuning_field(cls, "ZOOM_REVERSE_MIN", named, &ActionTuning::zoom, &ZoomTuning::reverse_min);
  field(cls, "zoom_dir", named, &G::zoom, &ZoomState::dir);
  field(cls, "zoom_dir_time", named, &G::zoom, &ZoomState::dir_time);
  field(cls, "zoom_modifier", named, &G::zoom, &ZoomState::modifier);
  field(cls, "zoom_modifier_down", named, &G::zoom, &ZoomState::modifier_down);
  field(cls, "last_zoom_time", named, &G::zoom, &ZoomState::last_time);
  tuning_field(cls, "zoom_sensitivity", named, &ActionTuning::zoom, &ZoomTuning::sensitivity);

  // ---- pan ----
  setting(cls, "pan_enabled", named, &FeatureSwitches::pan_enabled);
  field(cls, "pan_active", named, &G::pan, &PanState::active);
  cls.def_property(
      "pan_anchor",
      [get = named("pan_anchor")](T& self) -> py::object {
        const auto& anchor = get(self).pan.anchor;
        if (!anchor) return py::none();
        return py::make_tuple(anchor->x, anchor->y);
      },
      [get = named("pan_anchor")](T& self, const py::object& value) {
        if (value.is_none()) {
          get(self).pan.anchor.reset();
        } else {
          const auto seq = value.cast<py::sequence>();
          get(self).pan.anchor = PanAnchor{seq[0].cast<double>(), seq[1].cast<double>()};
        }
      });
  field(cls, "pan_pose_frames", named, &G::pan, &PanState::pose_frames);
  field(cls, "pan_lost_frames", named, &G::pan, &PanState::lost_frames);
  tuning_field(cls, "PAN_POSE_FRAMES", named, &ActionTuning::pan, &PanTuning::pose_frames);
  tuning_field(cls, "PAN_RELEASE_FRAMES", named, &ActionTuning::pan, &PanTuning::release_frames);
  tuning_field(cls, "PAN_DEADZONE", named, &ActionTuning::pan, &PanTuning::deadzone);
  tuning_field(cls, "PAN_GAIN", named, &ActionTuning::pan, &PanTuning::gain);
  tuning_field(cls, "PAN_MAX_TICKS", named, &ActionTuning::pan, &PanTuning::max_ticks);
  tuning_field(cls, "pan_invert_x", named, &ActionTuning::pan, &PanTuning::invert_x);
  tuning_field(cls, "pan_invert_y", named, &ActionTuning::pan, &PanTuning::invert_y);
  tuning_field(cls, "HSCROLL_SIGN", named, &ActionTuning::pan, &PanTuning::hscroll_sign);
  tuning_field(cls, "MAC_VSCROLL_SIGN", named, &ActionTuning::pan, &PanTuning::vscroll_sign);
  tuning_field(cls, "drag_sensitivity", named, &ActionTuning::pan, &PanTuning::sensitivity);

  // ---- pose scrolling ----
  setting(cls, "scroll_enabled", named, &FeatureSwitches::scroll_enabled);
  tuning_field(cls, "SCROLL_ARM_HOLD", named, &ActionTuning::scroll, &ScrollTuning::arm_hold);
  tuning_field(cls, "SCROLL_EXIT_HOLD", named, &ActionTuning::scroll, &ScrollTuning::exit_hold);
  tuning_field(cls, "SCROLL_INTERVAL", named, &ActionTuning::scroll, &ScrollTuning::interval);
  tuning_field(cls, "SCROLL_TICKS", named, &ActionTuning::scroll, &ScrollTuning::ticks);
  tuning_field(cls, "SCROLL_FAST_AFTER", named, &ActionTuning::scroll, &ScrollTuning::fast_after);
  tuning_field(cls, "SCROLL_FAST_MULT", named, &ActionTuning::scroll, &ScrollTuning::fast_mult);
  tuning_field(cls, "SCROLL_POSE_GRACE", named, &ActionTuning::scroll, &ScrollTuning::pose_grace);
  field(cls, "scroll_arm_misses", named, &G::scroll, &ScrollState::arm_misses);
  field(cls, "scroll_exit_misses", named, &G::scroll, &ScrollState::exit_misses);
  field(cls, "scroll_on", named, &G::scroll, &ScrollState::on);
  field(cls, "scroll_active", named, &G::scroll, &ScrollState::active);
  field(cls, "scroll_dir", named, &G::scroll, &ScrollState::dir);
  field(cls, "scroll_arm_since", named, &G::scroll, &ScrollState::arm_since);
  field(cls, "scroll_exit_since", named, &G::scroll, &ScrollState::exit_since);
  field(cls, "scroll_dir_since", named, &G::scroll, &ScrollState::dir_since);
  field(cls, "last_scroll_time", named, &G::scroll, &ScrollState::last_time);
  tuning_field(cls, "scroll_sensitivity", named, &ActionTuning::scroll, &ScrollTuning::sensitivity);

  // ---- swipes ----
  setting(cls, "swipe_enabled", named, &FeatureSwitches::swipe_enabled);
  // A word that is no key of its table means the default. The axis is the
  // one value the recogniser and the frame pipeline both read.
  word_field(
      cls, "swipe_target", named, [](G& a) -> SwipeTarget& { return a.tuning.swipe.target; },
      kDefaultTarget);
  word_field(
      cls, "swipe_axis", named, [](G& a) -> Axis& { return a.tuning.swipe.axis; }, kDefaultAxis);
  tuning_field(cls, "swipe_sensitivity", named, &ActionTuning::swipe, &SwipeTuning::sensitivity);
  field(cls, "last_swipe_time", named, &G::swipe, &SwipeState::last_time);
  tuning_field(cls, "swipe_delay", named, &ActionTuning::swipe, &SwipeTuning::delay);
  tuning_field(cls, "SWIPE_TRAVEL", named, &ActionTuning::swipe, &SwipeTuning::travel);
  tuning_field(cls, "SWIPE_SPANS", named, &ActionTuning::swipe, &SwipeTuning::spans);
  tuning_field(cls, "SWIPE_WINDOW", named, &ActionTuning::swipe, &SwipeTuning::window);
  tuning_field(cls, "SWIPE_FLIP_FRAMES", named, &ActionTuning::swipe, &SwipeTuning::flip_frames);
  tuning_field(cls, "FLIP_UP_MARGIN", named, &ActionTuning::swipe, &SwipeTuning::flip_up_margin);
  tuning_field(cls, "FLIP_DOWN_MARGIN", named, &ActionTuning::swipe,
               &SwipeTuning::flip_down_margin);
  tuning_field(cls, "FLIP_AGREE_FORWARD", named, &ActionTuning::swipe, &SwipeTuning::agree_forward);
  tuning_field(cls, "FLIP_AGREE_BACKWARD", named, &ActionTuning::swipe,
               &SwipeTuning::agree_backward);
  tuning_field(cls, "BACKWARD_TRAVEL_BONUS", named, &ActionTuning::swipe,
               &SwipeTuning::backward_travel_bonus);
  tuning_field(cls, "SWIPE_SETTLE", named, &ActionTuning::swipe, &SwipeTuning::settle);
  tuning_field(cls, "SWIPE_SETTLE_WINDOW", named, &ActionTuning::swipe,
               &SwipeTuning::settle_window);
  field(cls, "swipe_armed", named, &G::swipe, &SwipeState::armed);
  field(cls, "last_swipe_dir", named, &G::swipe, &SwipeState::last_dir);
  field(cls, "last_swipe_pos", named, &G::swipe, &SwipeState::last_pos);
  tuning_field(cls, "VERTICAL_TRAVEL_SCALE", named, &ActionTuning::swipe,
               &SwipeTuning::vertical_travel_scale);
  tuning_field(cls, "VERTICAL_DOMINANCE", named, &ActionTuning::swipe,
               &SwipeTuning::vertical_dominance);
  field(cls, "last_back_time", named, &G::swipe, &SwipeState::last_back_time);
  field(cls, "prev_x", named, &G::swipe, &SwipeState::prev_x);
  // A side the detector never reads matches no turn, as none does.
  cls.def_property(
      "prev_side",
      [get = named("prev_side")](T& self) {
        return python::word_or_none(get(self).swipe.prev_side);
      },
      [get = named("prev_side")](T& self, const std::optional<std::string>& side) {
        get(self).swipe.prev_side = python::optional_word<HandSide>(side);
      });
  field(cls, "during_swipe", named, &G::swipe, &SwipeState::during_swipe);
  field(cls, "swipe_protection_frames", named, &G::swipe, &SwipeState::protection_frames);
  tuning_field(cls, "swipe_protection_duration", named, &ActionTuning::swipe,
               &SwipeTuning::protection_duration);
  // The trails are handed out as copies: a deque of tuples, oldest first.
  cls.def_property(
      "swipe_trail",
      [get = named("swipe_trail")](T& self) {
        py::list items;
        for (const SwipeSample& s : get(self).swipe.trail) {
          items.append(py::make_tuple(s.t, s.x, s.y, python::word_or_none(s.flip)));
        }
        return py::module_::import("collections").attr("deque")(items);
      },
      [get = named("swipe_trail")](T& self, const py::iterable& samples) {
        std::vector<SwipeSample> trail;
        for (const py::handle& item : samples) {
          const auto t = item.cast<py::sequence>();
          // A flip the recogniser never reads counts as no reading.
          trail.push_back({t[0].cast<double>(), t[1].cast<double>(), t[2].cast<double>(),
                           python::optional_word<Flip>(t[3].cast<std::optional<std::string>>())});
        }
        get(self).swipe.trail = std::move(trail);
      });
  cls.def_property(
      "hswipe_trail",
      [get = named("hswipe_trail")](T& self) {
        py::list items;
        for (const WristSample& s : get(self).swipe.hswipe_trail) {
          items.append(py::make_tuple(s.t, s.x, s.y));
        }
        return py::module_::import("collections").attr("deque")(items);
      },
      [get = named("hswipe_trail")](T& self, const py::iterable& samples) {
        std::vector<WristSample> trail;
        for (const py::handle& item : samples) {
          const auto t = item.cast<py::sequence>();
          trail.push_back({t[0].cast<double>(), t[1].cast<double>(), t[2].cast<double>()});
        }
        get(self).swipe.hswipe_trail = std::move(trail);
      });

  cls.def_property(
      "status_emoji", [get = named("status_emoji")](T& self) { return get(self).status_emoji(); },
      [get = named("status_emoji")](T& self, const std::optional<std::string>& emoji) {
        get(self).remember_status_emoji(emoji);
      });

  // ---- methods ----
  cls.def(
      "update_zoom",
      [get](T& self, const py::object& fingers, const py::object& landmarks) {
        const auto lm = to_optional_landmarks(landmarks);
        GestureActions& a = get(self);
        return a.update_zoom(to_fingers(fingers), ptr(lm), a.clock().now());
      },
      py::arg("fingers"), py::arg("landmarks"));
  cls.def(
      "update_pan",
      [get](T& self, const py::object& fingers, const py::object& landmarks) {
        const auto lm = to_optional_landmarks(landmarks);
        return get(self).update_pan(to_fingers(fingers), ptr(lm));
      },
      py::arg("fingers"), py::arg("landmarks"));
  cls.def(
      "update_scroll",
      [get](T& self, const py::object& fingers, const py::object&) {
        const auto flags = to_optional_fingers(fingers);
        GestureActions& a = get(self);
        return a.update_scroll(flags ? &*flags : nullptr, nullptr, a.clock().now());
      },
      py::arg("fingers"), py::arg("landmarks"));
  cls.def(
      "update_swipe",
      [get](T& self, const py::object& landmarks) {
        GestureActions& a = get(self);
        a.update_swipe(to_landmarks(landmarks), a.clock().now());
      },
      py::arg("landmarks"));
  cls.def(
      "swipe_back_sideways",
      [get](T& self, const py::object& landmarks) {
        const auto lm = to_optional_landmarks(landmarks);
        GestureActions& a = get(self);
        a.swipe_back_sideways(ptr(lm), a.clock().now());
      },
      py::arg("landmarks"));
  cls.def(
      "enhanced_swipe_detection",
      [get](T& self, const py::object& record, const py::object&) {
        const auto lm = to_optional_landmarks(record);
        GestureActions& a = get(self);
        a.enhanced_swipe_detection(ptr(lm), a.clock().now());
      },
      py::arg("right_hand_landmarks_mp"), py::arg("fingers") = py::none());
  cls.def(
      "is_valid_swipe_gesture",
      [](T&, const py::object& landmarks, const py::object& fingers) {
        if (landmarks.is_none()) return false;
        const py::object points = landmark_points(landmarks);
        if (py::isinstance<py::sequence>(points) && py::len(points) == 0) return false;
        if (!fingers.is_none()) {
          const HandLandmarks unused{};
          const FingerFlags flags = to_fingers(fingers);
          return GestureActions::is_valid_swipe_gesture(&unused, &flags);
        }
        const HandLandmarks lm = to_landmarks(landmarks);
        return GestureActions::is_valid_swipe_gesture(&lm, nullptr);
      },
      py::arg("hand_landmarks_mp"), py::arg("fingers") = py::none());

  // The ways out are safe on any controller: one whose camera never opened
  // holds nothing, so there is nothing to let go of.
  cls.def("cancel_zoom", [find](T& self) {
    if (GestureActions* a = find(self)) a->cancel_zoom();
  });
  cls.def("cancel_pan", [find](T& self) {
    if (GestureActions* a = find(self)) a->cancel_pan();
  });
  cls.def("cancel_scroll", [find](T& self) {
    if (GestureActions* a = find(self)) a->cancel_scroll();
  });
  cls.def("press_zoom_modifier", [get](T& self) { get(self).press_zoom_modifier(); });
  cls.def("release_zoom_modifier", [find](T& self) {
    if (GestureActions* a = find(self)) a->release_zoom_modifier();
  });
  cls.def("release_synthetic_input", [find](T& self) {
    if (GestureActions* a = find(self)) a->release_synthetic_input();
  });
  cls.def(
      "set_status_emoji",
      [find](T& self, const std::optional<std::string>& emoji) {
        // No rail without a camera: nothing to write, nothing remembered.
        if (GestureActions* a = find(self)) a->set_status_emoji(emoji);
      },
      py::arg("emoji"));

  cls.def(
      "emit_scroll",
      [get](T& self, int v_ticks, int h_ticks, const std::string& unit) {
        return get(self).emit_scroll(v_ticks, h_ticks, osbackend::scroll_unit_of(unit));
      },
      py::arg("v_ticks") = 0, py::arg("h_ticks") = 0, py::arg("unit") = "line");
  cls.def(
      "emit_zoom",
      [get](T& self, int direction, int ticks) { return get(self).emit_zoom(direction, ticks); },
      py::arg("direction"), py::arg("ticks") = 1);
  cls.def(
      "zoom_interval",
      [get](T& self, bool zooming_in, bool turbo) {
        return get(self).zoom_interval(zooming_in, turbo);
      },
      py::arg("zooming_in"), py::arg("turbo") = false);
  cls.def(
      "zoom_reversal_blocked",
      [get](T& self, int direction, double magnitude, double threshold, double now) {
        return get(self).zoom_reversal_blocked(direction, magnitude, threshold, now);
      },
      py::arg("direction"), py::arg("magnitude"), py::arg("threshold"), py::arg("now"));
  cls.def(
      "turbo_zoom",
      [get](T& self, double ratio) {
        GestureActions& a = get(self);
        return a.turbo_zoom(ratio, a.clock().now());
      },
      py::arg("ratio"));

  cls.def(
      "swipe_distance_needed",
      [get](T& self, const py::object& landmarks) {
        return get(self).swipe_distance_needed(to_landmarks(landmarks));
      },
      py::arg("landmarks"));
  cls.def(
      "hand_flipped",
      [get](T& self, const py::object& landmarks) -> py::object {
        // A set without a readable point list gives no reading.
        HandLandmarks lm;
        try {
          lm = to_landmarks(landmarks);
        } catch (const py::error_already_set&) {
          return py::none();
        } catch (const py::builtin_exception&) {
          return py::none();
        }
        return python::word_or_none(get(self).hand_flipped(lm));
      },
      py::arg("landmarks"));
  cls.def(
      "horizontal_swipe_direction",
      [get](T& self, double travel, const std::optional<std::string>& flip,
            const std::vector<std::string>& readings, double needed) -> py::object {
        GestureActions& actions = get(self);
        // A flip the recogniser never reads names no direction. A reading
        // other than "up" and "down" counts, and agrees with neither.
        const std::optional<Flip> hand = python::optional_word<Flip>(flip);
        if (flip && !hand) return py::none();
        FlipReadings counted;
        for (const std::string& word : readings) {
          if (const auto reading = from_word<Flip>(word)) {
            counted.add(*reading);
          } else {
            ++counted.count;
          }
        }
        return python::word_or_none(
            actions.horizontal_swipe_direction(travel, hand, counted, needed));
      },
      py::arg("travel"), py::arg("flip"), py::arg("readings"), py::arg("needed"));
  cls.def(
      "vertical_swipe_direction",
      [get](T& self, double travel, const std::optional<std::string>&,
            const std::vector<std::string>&,
            double) { return python::word_or_none(get(self).vertical_swipe_direction(travel)); },
      py::arg("travel"), py::arg("flip"), py::arg("readings"), py::arg("now"));
  cls.def(
      "fire_swipe",
      [get](T& self, const std::string& direction, const std::string& display) {
        GestureActions& actions = get(self);
        const auto way = from_word<SwipeDirection>(direction);
        if (!way) {
          // A closed controller says so before it looks at the word.
          if (actions.closed()) throw ActionsClosed();
          throw py::key_error(direction);
        }
        // Any display but the rail's means the swipe overlay.
        actions.fire_swipe(*way, from_word_or(display, SwipeDisplay::kOverlay));
      },
      py::arg("direction"), py::arg("display") = "overlay");

  cls.def_static("landmark_points", &landmark_points, py::arg("landmarks"));
  cls.def_static(
      "hand_scale",
      [](const py::object& landmarks) {
        return GestureActions::hand_scale(to_landmarks(landmarks));
      },
      py::arg("landmarks"));
  cls.def_static(
      "pinch_ratio",
      [](const py::object& landmarks) {
        return GestureActions::pinch_ratio(to_landmarks(landmarks));
      },
      py::arg("landmarks"));
}

}  // namespace

std::optional<HandLandmarks> to_optional_landmarks(const py::object& landmarks) {
  if (landmarks.is_none()) return std::nullopt;
  return to_landmarks(landmarks);
}

void bind_gesture_actions(py::class_<python::Controller>& cls) {
  add_gesture_actions(
      cls,
      [](python::Controller& c) -> GestureActions& {
        return c.actions("zoom_enabled", "the gesture actions");
      },
      [](python::Controller& c) {
        c.check_thread("the gesture actions");
        return c.core->actions();
      });
}

}  // namespace gestrix::actions_face
