"""The gesture actions as a host sees them on HandGestureController: the names
it can reach, the tuning after sensitivity scaling, the log lines, and what
the face's calls put on the X server (read back with the raw-event recorder).
The controllers here are armed through the face."""

import collections
import logging
import os
import time

import pytest

import gestrix
from actions_support import (FIST, INDEX_ONLY, OPEN_PALM, THUMB_ONLY, camera, controller, hand,
                             info_lines, recorder, take)

FIELDS = """
zoom_enabled zoom_active zoom_ref_pinch zoom_pose_frames zoom_lost_frames ZOOM_POSE_FRAMES
ZOOM_RELEASE_FRAMES ZOOM_MAX_TICKS ZOOM_DEADZONE ZOOM_MIN_INTERVAL ZOOM_OUT_DEADZONE
ZOOM_OUT_INTERVAL ZOOM_KEY_INTERVAL ZOOM_KEY_TURBO_INTERVAL zoom_method zoom_target_app
ZOOM_TURBO_INTERVAL ZOOM_TURBO_OUT_INTERVAL ZOOM_TURBO_NEUTRAL zoom_engage_pinch ZOOM_REVERSE_DELAY
ZOOM_REVERSE_MULT ZOOM_REVERSE_MIN zoom_dir zoom_dir_time zoom_modifier zoom_modifier_down
last_zoom_time zoom_sensitivity
pan_enabled pan_active pan_anchor pan_pose_frames pan_lost_frames PAN_POSE_FRAMES
PAN_RELEASE_FRAMES PAN_DEADZONE PAN_GAIN PAN_MAX_TICKS pan_invert_x pan_invert_y HSCROLL_SIGN
MAC_VSCROLL_SIGN drag_sensitivity
scroll_enabled SCROLL_ARM_HOLD SCROLL_EXIT_HOLD SCROLL_INTERVAL SCROLL_TICKS SCROLL_FAST_AFTER
SCROLL_FAST_MULT SCROLL_POSE_GRACE scroll_arm_misses scroll_exit_misses scroll_on scroll_active
scroll_dir scroll_arm_since scroll_exit_since scroll_dir_since last_scroll_time
scroll_sensitivity
swipe_enabled swipe_target swipe_axis swipe_sensitivity last_swipe_time swipe_delay SWIPE_TRAVEL
SWIPE_SPANS SWIPE_WINDOW SWIPE_FLIP_FRAMES FLIP_UP_MARGIN FLIP_DOWN_MARGIN FLIP_AGREE_FORWARD
FLIP_AGREE_BACKWARD BACKWARD_TRAVEL_BONUS SWIPE_SETTLE SWIPE_SETTLE_WINDOW swipe_trail
swipe_armed last_swipe_dir last_swipe_pos VERTICAL_TRAVEL_SCALE VERTICAL_DOMINANCE
hswipe_trail last_back_time prev_x prev_side during_swipe swipe_protection_frames
swipe_protection_duration status_emoji
""".split()

METHODS = """
emit_scroll landmark_points hand_scale pinch_ratio update_zoom emit_zoom zoom_interval
zoom_reversal_blocked turbo_zoom press_zoom_modifier release_zoom_modifier cancel_zoom
release_synthetic_input set_status_emoji update_pan cancel_pan update_scroll cancel_scroll
enhanced_swipe_detection update_swipe swipe_distance_needed hand_flipped
horizontal_swipe_direction vertical_swipe_direction swipe_back_sideways fire_swipe
is_valid_swipe_gesture update_continuous_gestures handle_hand_lost fingers_all_up
fingers_all_down index_only detect_palm_or_back
""".split()


def test_every_field_and_method_is_reachable_by_name(camera):
    c = gestrix.HandGestureController()
    missing = [n for n in FIELDS + METHODS if not hasattr(c, n)]
    assert missing == []
    for name in METHODS:
        assert callable(getattr(c, name)), name


def test_values_after_construction(camera):
    c = gestrix.HandGestureController()
    assert (c.zoom_enabled, c.pan_enabled, c.swipe_enabled, c.scroll_enabled) == (
        True, True, False, False)
    assert (c.zoom_active, c.zoom_ref_pinch, c.zoom_engage_pinch, c.zoom_target_app) == (
        False, None, None, None)
    assert (c.zoom_method, c.zoom_modifier, c.zoom_modifier_down, c.zoom_dir) == (
        "scroll", "ctrl", False, 0)
    assert (c.ZOOM_POSE_FRAMES, c.ZOOM_RELEASE_FRAMES, c.ZOOM_MAX_TICKS) == (3, 4, 1)
    assert (c.ZOOM_TURBO_NEUTRAL, c.ZOOM_REVERSE_DELAY, c.ZOOM_REVERSE_MULT) == (0.14, 0.4, 2.0)
    assert (c.pan_active, c.pan_anchor, c.pan_invert_x, c.pan_invert_y) == (False, None, False,
                                                                            False)
    assert (c.PAN_POSE_FRAMES, c.PAN_RELEASE_FRAMES, c.HSCROLL_SIGN, c.MAC_VSCROLL_SIGN) == (
        3, 4, 1, 1)
    assert (c.scroll_on, c.scroll_active, c.scroll_dir, c.scroll_arm_since,
            c.last_scroll_time) == (False, False, 0, None, 0.0)
    assert (c.SCROLL_ARM_HOLD, c.SCROLL_EXIT_HOLD, c.SCROLL_FAST_MULT, c.SCROLL_POSE_GRACE) == (
        3.0, 3.0, 2.5, 6)
    assert (c.swipe_target, c.swipe_axis, c.swipe_armed, c.last_swipe_time, c.last_swipe_dir,
            c.last_swipe_pos, c.prev_x, c.prev_side) == (
        "slides", "horizontal", True, 0, 0, None, None, None)
    assert (c.SWIPE_WINDOW, c.SWIPE_FLIP_FRAMES, c.FLIP_UP_MARGIN, c.FLIP_DOWN_MARGIN,
            c.FLIP_AGREE_FORWARD, c.FLIP_AGREE_BACKWARD, c.BACKWARD_TRAVEL_BONUS, c.SWIPE_SETTLE,
            c.SWIPE_SETTLE_WINDOW, c.VERTICAL_TRAVEL_SCALE, c.VERTICAL_DOMINANCE) == (
        0.6, 3, 0.02, 0.05, 0.7, 0.9, 1.15, 0.045, 0.12, 0.55, 1.0)
    assert c.swipe_trail == collections.deque() and isinstance(c.swipe_trail, collections.deque)
    assert c.status_emoji is None


@pytest.mark.parametrize("mode, switches", [
    ("navigate", (True, True, False, False)),
    ("swipe", (False, False, True, False)),
    ("scroll", (False, False, False, True)),
])
def test_the_mode_sets_the_switches(camera, mode, switches):
    c = gestrix.HandGestureController(control_mode=mode)
    assert (c.zoom_enabled, c.pan_enabled, c.swipe_enabled, c.scroll_enabled) == switches


# Worked values at sensitivity levels 1, 3 and 5 (factor 1.3 ** (level - 3)).
SCALED = {
    1: dict(ZOOM_DEADZONE=0.169, ZOOM_OUT_DEADZONE=0.2028, ZOOM_MIN_INTERVAL=0.169,
            ZOOM_OUT_INTERVAL=0.2028, ZOOM_KEY_INTERVAL=0.3718, ZOOM_KEY_TURBO_INTERVAL=0.2704,
            ZOOM_TURBO_INTERVAL=0.1014, ZOOM_TURBO_OUT_INTERVAL=0.1183, ZOOM_REVERSE_MIN=0.0845,
            PAN_GAIN=32.544, PAN_DEADZONE=0.01352, PAN_MAX_TICKS=2,
            SCROLL_TICKS=1, SCROLL_INTERVAL=0.1521, SCROLL_FAST_AFTER=5.915,
            SWIPE_SPANS=1.2675, SWIPE_TRAVEL=0.169, swipe_delay=1.69),
    3: dict(ZOOM_DEADZONE=0.1, ZOOM_OUT_DEADZONE=0.12, ZOOM_MIN_INTERVAL=0.1,
            ZOOM_OUT_INTERVAL=0.12, ZOOM_KEY_INTERVAL=0.22, ZOOM_KEY_TURBO_INTERVAL=0.16,
            ZOOM_TURBO_INTERVAL=0.06, ZOOM_TURBO_OUT_INTERVAL=0.07, ZOOM_REVERSE_MIN=0.05,
            PAN_GAIN=55.0, PAN_DEADZONE=0.008, PAN_MAX_TICKS=3,
            SCROLL_TICKS=2, SCROLL_INTERVAL=0.09, SCROLL_FAST_AFTER=3.5,
            SWIPE_SPANS=0.75, SWIPE_TRAVEL=0.1, swipe_delay=1.0),
    5: dict(ZOOM_DEADZONE=0.0592, ZOOM_OUT_DEADZONE=0.0710, ZOOM_MIN_INTERVAL=0.0592,
            ZOOM_OUT_INTERVAL=0.0710, ZOOM_KEY_INTERVAL=0.1302, ZOOM_KEY_TURBO_INTERVAL=0.0947,
            ZOOM_TURBO_INTERVAL=0.0355, ZOOM_TURBO_OUT_INTERVAL=0.0414, ZOOM_REVERSE_MIN=0.0296,
            PAN_GAIN=92.95, PAN_DEADZONE=0.004734, PAN_MAX_TICKS=5,
            SCROLL_TICKS=3, SCROLL_INTERVAL=0.05325, SCROLL_FAST_AFTER=2.0710,
            SWIPE_SPANS=0.4438, SWIPE_TRAVEL=0.0592, swipe_delay=0.5917),
}


@pytest.mark.parametrize("level", sorted(SCALED))
def test_tuning_after_sensitivity_scaling(camera, level):
    c = gestrix.HandGestureController(zoom_sensitivity=level, drag_sensitivity=level,
                                      scroll_sensitivity=level, swipe_sensitivity=level)
    assert (c.zoom_sensitivity, c.drag_sensitivity, c.scroll_sensitivity,
            c.swipe_sensitivity) == (level,) * 4
    got = {name: getattr(c, name) for name in SCALED[level]}
    assert got == pytest.approx(SCALED[level], rel=1e-3)
    for name in ("PAN_MAX_TICKS", "SCROLL_TICKS"):
        assert isinstance(got[name], int), name


def test_reels_tuning_and_text_levels(camera, caplog):
    caplog.set_level(logging.INFO)
    c = gestrix.HandGestureController(swipe_target="reels", swipe_sensitivity="1",
                                      zoom_sensitivity="much")
    assert (c.SWIPE_SPANS, c.SWIPE_TRAVEL, c.swipe_delay) == pytest.approx((0.9295, 0.1268, 1.2675),
                                                                           rel=1e-3)
    assert c.zoom_sensitivity == 3 and c.ZOOM_DEADZONE == pytest.approx(0.1)
    assert ("Swipe target: Reels & Shorts axis=Sideways (0.93 hand widths, floor 0.127, "
            "cooldown 1.27s)") in info_lines(caplog)


def test_fist_pan_through_the_dispatch(camera, recorder, caplog):
    caplog.set_level(logging.INFO)
    c = controller()
    results = []
    for _ in range(3):
        c.update_continuous_gestures(FIST, hand(x=0.5, y=0.8))
        results.append(c.pan_active)
    assert results == [False, False, True]
    assert info_lines(caplog)[-1] == "Pan engaged" and c.status_emoji == "\u270a"
    assert c.pan_anchor == pytest.approx((0.5, 0.6))
    assert take(recorder) == []
    # The knuckle 0.05 right and 0.04 down: 2.75 -> 3 notches across, 2.2 -> 2 down; the view
    # follows the hand on both axes (wheel up, wheel left).
    c.update_continuous_gestures(FIST, hand(x=0.55, y=0.84))
    assert take(recorder) == ["button_down 4", "button_up 4"] * 2 + ["button_down 6",
                                                                     "button_up 6"] * 3
    # A plain list of points steers as well; a move inside the dead zone posts nothing.
    c.update_continuous_gestures(FIST, hand(x=0.555, y=0.843).landmark)
    assert take(recorder) == []
    for i in range(4):
        c.update_continuous_gestures(OPEN_PALM, hand())
        assert c.pan_active is (i < 3)
    assert info_lines(caplog)[-1] == "Pan released"
    assert c.status_emoji == "" and take(recorder) == []


def test_pose_scrolling_through_the_dispatch(camera, recorder, caplog):
    caplog.set_level(logging.INFO)
    c = controller(control_mode="scroll")
    c.update_continuous_gestures(THUMB_ONLY, hand())
    assert info_lines(caplog)[-1] == "Scroll: thumb hold started"
    c.scroll_arm_since -= 3.0  # the hold's three seconds, without waiting
    c.update_continuous_gestures(THUMB_ONLY, hand())
    assert info_lines(caplog)[-1] == "Scroll switched on"
    assert c.scroll_on and c.status_emoji == "\U0001f590" and take(recorder) == []
    c.update_continuous_gestures(OPEN_PALM, hand())
    assert c.status_emoji == "\U0001f446"
    assert take(recorder) == ["button_down 4", "button_up 4"] * 2
    c.update_continuous_gestures(FIST, hand())  # within the interval: held back
    assert take(recorder) == [] and c.status_emoji == "\U0001f447"
    time.sleep(c.SCROLL_INTERVAL)
    c.update_continuous_gestures(FIST, hand())
    assert take(recorder) == ["button_down 5", "button_up 5"] * 2
    c.update_continuous_gestures(INDEX_ONLY, hand())
    assert info_lines(caplog)[-1] == "Scroll: index hold started"
    c.scroll_exit_since -= 3.0
    c.update_continuous_gestures(INDEX_ONLY, hand())
    assert info_lines(caplog)[-1] == "Scroll switched off"
    assert not c.scroll_on and c.status_emoji == "" and take(recorder) == []


def test_swipes_through_the_face(camera, recorder, caplog):
    caplog.set_level(logging.INFO)
    c = controller(control_mode="swipe")
    assert c.swipe_distance_needed(hand()) == pytest.approx(0.15)
    assert c.hand_flipped(hand()) == "up" and c.hand_flipped(hand(thumb_up=False)) == "down"
    for x in (0.6, 0.5, 0.4):  # the wrist moves a hand size to the left
        c.update_swipe(hand(x=x))
    assert info_lines(caplog)[-2:] == [
        "Swipe: travel=-0.200 (needed 0.150) axis=horizontal hand=up -> next",
        "Swipe next -> 'right' (Slides)",
    ]
    assert take(recorder) == ["key_down Right", "key_up Right"]
    assert (c.swipe_armed, c.last_swipe_dir, c.swipe_trail) == (False, -1, collections.deque())
    # The sideways rule: a sweep either way goes back.
    for x in (0.3, 0.38, 0.46):
        c.swipe_back_sideways(hand(x=x))
    assert info_lines(caplog)[-2:] == ["Swipe prev -> 'left' (Slides)",
                                       "Sideways swipe -> backward (prev)"]
    assert take(recorder) == ["key_down Left", "key_up Left"]
    c.swipe_target = "reels"
    c.fire_swipe("next", display="taskbar")
    assert info_lines(caplog)[-1] == "Swipe next -> 'down' (Reels & Shorts)"
    assert take(recorder) == ["key_down Down", "key_up Down"]
    with pytest.raises(KeyError):
        c.fire_swipe("sideways")
    assert take(recorder) == []


def test_debug_lines_follow_the_root_level_from_call_to_call(camera, caplog):
    # A host may turn debug lines on and off while the engine runs: each line
    # is written or not by the level at the moment it falls due.
    caplog.set_level(logging.DEBUG)  # the capture takes every record let through
    logging.getLogger().setLevel(logging.INFO)
    c = controller(control_mode="swipe")
    line = "Swipe ignored: cannot tell whether the hand is flipped"

    def debug_lines():
        return [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]

    assert c.horizontal_swipe_direction(-0.2, None, [], 0.1) is None
    assert debug_lines() == []
    logging.getLogger().setLevel(logging.DEBUG)
    assert c.horizontal_swipe_direction(-0.2, None, [], 0.1) is None
    assert debug_lines() == [line]
    logging.getLogger().setLevel(logging.INFO)
    c.horizontal_swipe_direction(-0.2, None, [], 0.1)
    logging.disable(logging.DEBUG)
    try:
        logging.getLogger().setLevel(logging.DEBUG)
        c.horizontal_swipe_direction(-0.2, None, [], 0.1)
    finally:
        logging.disable(logging.NOTSET)
    assert debug_lines() == [line]


def test_release_lets_go_of_everything(camera, recorder, caplog):
    caplog.set_level(logging.INFO)
    c = controller()
    for _ in range(3):
        c.update_continuous_gestures(FIST, hand())
    c.press_zoom_modifier()
    c.press_zoom_modifier()
    assert c.zoom_modifier_down and take(recorder) == ["key_down Control_L"]
    c.release_synthetic_input()
    assert info_lines(caplog)[-1] == "Pan released"
    assert take(recorder) == ["key_up Control_L"]
    assert (c.pan_active, c.zoom_modifier_down, c.status_emoji) == (False, False, "")
    c.release_synthetic_input()
    c.release_zoom_modifier()
    assert take(recorder) == [] and info_lines(caplog)[-1] == "Pan released"


def test_a_controller_without_camera_has_no_gesture_state_and_holds_nothing(
        monkeypatch, recorder):
    import tkinter.messagebox
    monkeypatch.setattr(tkinter.messagebox, "showerror", lambda title, text: None)
    monkeypatch.delenv("GESTRIX_CAMERA_9", raising=False)
    c = gestrix.HandGestureController(camera_id=9)
    assert not c.camera_ready
    for name in ("zoom_active", "zoom_modifier_down", "pan_active", "scroll_on", "status_emoji"):
        with pytest.raises(AttributeError, match=name):
            getattr(c, name)
    # The ways out are safe on it: nothing is held, nothing happens.
    c.cancel_zoom()
    c.cancel_pan()
    c.cancel_scroll()
    c.release_zoom_modifier()
    c.release_synthetic_input()
    c.set_status_emoji("\u270a")
    with pytest.raises(AttributeError):
        c.update_zoom([1, 1, 0, 0, 0], hand())
    assert take(recorder) == []


def test_a_host_that_sets_the_swipe_axis_sets_it_for_the_whole_engine(tmp_path, monkeypatch):
    # Camera 0 shows the user's right hand, so the frame pipeline feeds the
    # swipe rules on every processed frame.
    from engine_support import frame_of
    frame_of("open_palm__hagrid_palm.jpg").save(tmp_path / "frame_001.png")
    for i in range(2, 151):  # five seconds of the same frame
        os.link(tmp_path / "frame_001.png", tmp_path / f"frame_{i:03d}.png")
    monkeypatch.setenv("GESTRIX_CAMERA_0", str(tmp_path / "frame_%03d.png"))
    c = controller(control_mode="swipe")
    c.swipe_axis = "vertical"
    assert c.swipe_axis == "vertical"
    # The recogniser reads it...
    assert c.swipe_distance_needed(hand()) == pytest.approx(0.15 * 0.55)

    def process_until(check):
        deadline = time.monotonic() + 30
        while not check() and time.monotonic() < deadline:
            c.process_frame()
        return check()

    # ...and so does the frame pipeline: the sideways back rule, which only
    # the vertical axis has, is fed.
    assert process_until(lambda: len(c.hswipe_trail) > 0)
    c.swipe_axis = "horizontal"
    fed = len(c.hswipe_trail)
    processed, deadline = 0, time.monotonic() + 30
    while processed < 3 and time.monotonic() < deadline:
        if c.process_frame() is not None:
            processed += 1
    assert processed == 3
    assert len(c.hswipe_trail) == fed
    # A word that is no axis means the default.
    c.swipe_axis = "diagonal"
    assert c.swipe_axis == "horizontal"


@pytest.mark.parametrize("name, written, read", [
    ("swipe_target", "reels", "reels"),
    ("swipe_target", "podcasts", "slides"),  # no key of SWIPE_TARGETS: the default
    ("swipe_axis", "vertical", "vertical"),
    ("zoom_method", "keys", "keys"),
    ("zoom_method", "wheel", "scroll"),  # any method but "keys" takes the scroll route
    ("prev_side", "back2", "back2"),
    ("prev_side", "sideways", None),  # a side the detector never reads turns nothing
    ("prev_side", None, None),
])
def test_words_a_host_writes(camera, name, written, read):
    c = controller(control_mode="swipe")
    setattr(c, name, written)
    assert getattr(c, name) == read


def test_choices_written_by_a_host_steer_the_engine(camera, recorder, caplog):
    caplog.set_level(logging.INFO)
    c = controller(control_mode="swipe")
    c.zoom_method = "keys"
    assert c.zoom_interval(True) == pytest.approx(c.ZOOM_KEY_INTERVAL)
    c.zoom_method = "wheel"
    assert c.zoom_interval(True) == pytest.approx(c.ZOOM_MIN_INTERVAL)
    c.swipe_target = "podcasts"
    c.fire_swipe("next", display="nowhere")  # any display but the rail's is the overlay
    assert info_lines(caplog)[-1] == "Swipe next -> 'right' (Slides)"
    assert take(recorder) == ["key_down Right", "key_up Right"]
    # Readings the recogniser never takes count, and agree with no flip.
    assert c.horizontal_swipe_direction(-0.3, "up", ["up"] * 7 + ["?"] * 3, 0.2) == "next"
    assert c.horizontal_swipe_direction(-0.3, "up", ["up"] * 6 + ["?"] * 4, 0.2) is None
    assert c.horizontal_swipe_direction(-0.3, "sideways", ["sideways"] * 5, 0.2) is None
    assert c.vertical_swipe_direction(0.3, "up", ["up"], 0.0) is None
    with pytest.raises(TypeError):
        c.horizontal_swipe_direction(-0.3, "up", [1, 2, 3], 0.2)
    with pytest.raises(KeyError):
        c.fire_swipe("sideways")
    c.close()  # closed first: a closed controller says so whatever the word
    with pytest.raises(RuntimeError, match="the controller has stopped"):
        c.fire_swipe("sideways")
