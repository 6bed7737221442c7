"""HandGestureController through its Python face on a display: construction
with its side rail, settings, fields and the methods of the tracking
subsystem. The camera is the recorded stand-in (GESTRIX_CAMERA_<id>), so no
device is needed."""

import logging
import os
import pathlib
import types

import numpy as np
import pytest

import gestrix
from actions_support import camera  # noqa: F401 (fixture)

FIXTURES = pathlib.Path(os.environ["GESTRIX_FIXTURES"])

def info_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.INFO]


def test_defaults_write_the_five_start_up_lines(camera, caplog):
    caplog.set_level(logging.INFO)
    c = gestrix.HandGestureController()
    lines = [l for l in info_lines(caplog) if not l.startswith("Camera 0 is played")]
    assert lines[:5] == [
        "Control mode: Zoom & Drag",
        "Swipe target: Slides axis=Sideways (0.75 hand widths, floor 0.100, cooldown 1.00s)",
        "Sensitivity: zoom 3, drag 3, scroll 3, swipe 3 (3 = default)",
        "Activation gesture:   Thumb → L → Open palm",
        "Deactivation gesture: Open palm → tuck thumb, hold",
    ]
    assert c.camera_ready and c.search_mode and not c.controller_active
    assert c.capture_thread.is_alive() and c.capture_thread.daemon
    assert c.frame_queue.maxsize == 2 and c.frame_queue.qsize() <= 2
    assert not c.stop_event.is_set()
    assert c.gesture_state == dict.fromkeys(
        ["st1", "st2", "st3", "tt1", "tt2", "tt3", "st_1", "st_2", "st_3"], 0)
    assert (c.radius, c.center, c.color, c.color3, c.thickness) == (30, (600, 40), (0, 255, 0), (0, 0, 255), -1)
    assert (c.hands_mp.max_num_hands, c.hands_mp.model_complexity) == (2, 0)
    assert c.status_emoji is None and c.ptime == 0 and c.frame_count == 0


@pytest.mark.parametrize("kwargs, line, flags", [
    (dict(control_mode="zoom"), "Control mode: Zoom & Drag", (True, True, False, False)),
    (dict(control_mode="scroll"), "Control mode: Scroll", (False, False, False, True)),
    (dict(swipe_target="reels", swipe_axis="vertical", swipe_sensitivity=5),
     "Swipe target: Reels & Shorts axis=Up & down (0.33 hand widths, floor 0.044, cooldown 0.44s)", None),
    (dict(swipe_target="Reels"), "Swipe target: Slides axis=Sideways (0.75 hand widths, floor 0.100, cooldown 1.00s)", None),
    (dict(zoom_sensitivity="high", drag_sensitivity=0, scroll_sensitivity=9, swipe_sensitivity="4"),
     "Sensitivity: zoom 3, drag 1, scroll 5, swipe 4 (3 = default)", None),
    (dict(activation="thumb_tuck"), "Activation gesture:   Thumb → L → Open palm", None),
    (dict(deactivation="pinky_hold", activation="palm_hold"), "Deactivation gesture: Hold pinky out", None),
])
def test_settings_are_normalised(camera, caplog, kwargs, line, flags):
    caplog.set_level(logging.INFO)
    c = gestrix.HandGestureController(**kwargs)
    assert line in info_lines(caplog)
    if flags:
        assert (c.zoom_enabled, c.pan_enabled, c.swipe_enabled, c.scroll_enabled) == flags


class Untestable:
    def __bool__(self):
        raise ArithmeticError("no truth here")


@pytest.mark.parametrize("value, error", [
    (5, AttributeError),
    # Values whose truth cannot be told: the error of their truth test, never
    # an error left pending for a later call to trip over (SystemError).
    (np.zeros((480, 640)), ValueError),
    (Untestable(), ArithmeticError),
])
def test_preferred_hand_is_accepted_but_must_be_text(camera, value, error):
    assert gestrix.HandGestureController(preferred_hand="Left").camera_ready
    assert gestrix.HandGestureController(preferred_hand=np.zeros(1)).camera_ready  # false
    with pytest.raises(error):
        gestrix.HandGestureController(preferred_hand=value)
    # Nothing was left pending: the next call into the module works.
    assert gestrix.zoom_method_for(None) == "scroll"


def test_process_frame_gives_the_annotated_mirrored_frame(camera):
    c = gestrix.HandGestureController()
    frame = None
    for _ in range(300):
        frame = c.process_frame()
        if frame is not None:
            break
    assert isinstance(frame, np.ndarray) and frame.shape == (480, 640, 3) and frame.dtype == np.uint8
    assert c.frame_count >= 1
    assert c.right_hand_lost_frames == 1


def hands(*specs):
    """MediaPipe-shaped results: (label, score, x0, y0, x1, y1) per hand."""
    lms, hds = [], []
    for label, score, x0, y0, x1, y1 in specs:
        pts = [types.SimpleNamespace(x=x0 + (x1 - x0) * i / 20, y=y0 + (y1 - y0) * i / 20, z=0.0)
               for i in range(21)]
        lms.append(types.SimpleNamespace(landmark=pts))
        hds.append(types.SimpleNamespace(classification=[types.SimpleNamespace(label=label, score=score)]))
    return lms, hds


def test_right_hand_selection_and_masking(camera):
    c = gestrix.HandGestureController()
    lms, hds = hands(("Right", 0.92, 0, 0, 1, 1), ("Right", 0.95, 0, 0, 1, 1))
    assert c.find_right_hand_only(lms, hds) is lms[1]
    assert c.find_right_hand_only(*hands(("Right", 0.7, 0, 0, 1, 1))) is None
    assert c.find_right_hand_only([], None) is None
    low = hands(("Right", 0.5, 0, 0, 1, 1))
    assert c.find_right_hand(*low) is low[0][0]
    assert c._is_real_right("Right") and not c._is_real_right("Left")
    with pytest.raises(TypeError):
        c._is_real_right(None)
    c.flip_camera = True
    assert c._is_real_right("Left")
    c.flip_camera = False

    frame = np.full((480, 640, 3), 200, np.uint8)
    c._mask_non_right_hands(frame, *hands(("Left", 0.99, 0.25, 0.25, 0.5, 0.75), ("Right", 0.3, 0.8, 0.1, 0.9, 0.2)))
    assert (frame[80:401, 120:361] == 0).all()
    assert frame[79, 120].tolist() == [200, 200, 200] and frame[100, 560].tolist() == [200, 200, 200]
    with pytest.raises(TypeError):
        c._mask_non_right_hands(frame, *hands(("Left", 1, 0, 0, 1, 1)), margin="40")


def test_mode_switches_and_detection_mode(camera, caplog):
    caplog.set_level(logging.INFO)
    c = gestrix.HandGestureController(detection_confidence=0.8)
    assert c.hands_mp.min_detection_confidence == 0.8
    c.switch_to_tracking_mode()
    assert not c.search_mode and c.right_hand_detected
    assert (c.hands_mp.max_num_hands, c.hands_mp.min_detection_confidence) == (1, 0.5)
    assert info_lines(caplog)[-1] == "🎯 TRACKING MODE: Right hand locked (max_hands=1)"
    c.reset_mediapipe_tracking()
    assert info_lines(caplog)[-2:] == ["🔍 SEARCH MODE: Looking for right hand (max_hands=2)",
                                       "MediaPipe hand tracking reset"]
    with pytest.raises(AttributeError):
        c.switch_detection_mode()
    c.detection_mode = True
    c.switch_detection_mode(False)
    assert info_lines(caplog)[-1] == "Switched to tracking mode"


def test_activation_methods(camera, caplog):
    caplog.set_level(logging.INFO)
    c = gestrix.HandGestureController(activation="classic")
    c.activate()
    c.activate()
    assert c.controller_active and c.mode == 1 and c.gesture_state["st3"] == 1
    c.deactivate()
    assert c.was_deactivated and c.mode == 2 and c.gesture_state["st_3"] == 1
    logged = info_lines(caplog)
    assert logged.count("▶️  Activated via 'Thumb → L → Open palm'") == 1
    assert logged[-1] == "⏹️  Deactivated via 'Open palm → tuck thumb, hold'"
    c.handle_hand_lost()
    assert c.status_emoji == ""


def test_a_frame_without_fingers_is_foreign_to_the_gestures(camera, caplog):
    caplog.set_level(logging.INFO)
    c = gestrix.HandGestureController(activation="classic", deactivation="pinky_hold")
    pts = types.SimpleNamespace(landmark=[types.SimpleNamespace(x=0.5, y=0.5, z=0.0)] * 21)
    c.update_activation_gestures([1, 0, 0, 0, 0], pts)
    assert c.activation_seq.step_index == 1
    c.update_activation_gestures(None, pts)
    c.update_activation_gestures(None, None)
    assert (c.activation_seq.step_index, c.activation_seq.break_frames) == (1, 2)
    c.update_activation_gestures(None, pts)
    assert (c.activation_seq.step_index, c.activation_seq.break_frames) == (0, 0)
    assert info_lines(caplog)[-1] == "activation: sequence broken, resetting"
    # Armed, it is the deactivation gesture that sees the foreign frames.
    c.activate()
    c.update_activation_gestures([0, 0, 0, 0, 1], pts)
    assert c.deactivation_seq.hold_start is not None
    c.update_activation_gestures(None, pts)
    assert c.deactivation_seq.break_frames == 1 and c.controller_active


def test_the_hand_detector_is_on_the_controller(camera):
    from PIL import Image

    c = gestrix.HandGestureController(detection_confidence=0.6, min_track_confidence=0.4)
    d = c.detector
    assert (d.detectionCon, d.minTrackCon, d.maxHands) == (0.6, 0.4, 1)
    assert d.findHands(np.full((480, 640, 3), 80, np.uint8))[0] == []
    photo = Image.open(FIXTURES / "open_palm__hagrid_palm.jpg").convert("RGB")
    bgr = np.ascontiguousarray(np.asarray(photo)[:, ::-1, ::-1])  # mirrored, as the camera's
    hands, image = d.findHands(bgr)
    assert image is bgr and len(hands) == 1
    assert len(hands[0]["lmList"]) == 21 and len(hands[0]["center"]) == 2
    count, names, _, _, fingers = d.fingersUp(hands[0])
    assert fingers == [1, 1, 1, 1, 1] and count == 5 and names[0] == "thumb"
    with pytest.raises(ValueError):
        d.fingersUp({"lmList": hands[0]["lmList"][:20]})


def test_hand_side_readers(camera):
    c = gestrix.HandGestureController()
    pts = [types.SimpleNamespace(x=0.5, y=0.5) for _ in range(21)]
    pts[4] = types.SimpleNamespace(x=0.1, y=0.1)
    pts[8] = types.SimpleNamespace(x=0.2, y=0.2)
    assert c.detect_palm_or_back(types.SimpleNamespace(landmark=pts)) == "palm1"
    pts[2] = types.SimpleNamespace(x=0, y=0.52)
    pts[4] = types.SimpleNamespace(x=0, y=0.50)
    assert c.thumb_direction(types.SimpleNamespace(landmark=pts)) == "up"
    assert c.thumb_direction(None) is None
    assert c.thumb_direction(types.SimpleNamespace(landmark=pts[:4])) is None
    lm_list = [[0, 0]] * 21
    lm_list[8] = [0, -1]
    assert c.get_fingers_status_from_mp(lm_list) == [0, 1, 0, 0, 0]

