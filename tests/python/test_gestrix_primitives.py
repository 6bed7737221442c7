"""pose_matches, palm_facing, StillnessTracker and GestureSequence at the Python face."""
import logging
import time
from types import SimpleNamespace

import numpy as np
import pytest

import gestrix


def hand(points):
    """Hand landmarks shaped like the landmark model's: .landmark[i].x / .y."""
    return SimpleNamespace(landmark=[SimpleNamespace(x=x, y=y, z=0.0) for x, y in points])


def full_hand(wrist=(0.5, 0.8), index=(0.4, 0.5), pinky=(0.6, 0.55)):
    points = [(0.5, 0.5)] * 21
    points[0], points[5], points[17] = wrist, index, pinky
    return hand(points)


BACK = full_hand()
PALM = full_hand(index=(0.6, 0.55), pinky=(0.4, 0.5))


@pytest.mark.parametrize("fingers, pose, expected", [
    ([1, 0, 0, 0, 0], "thumb_only", True),
    ([1, 1, 0, 0, 0], "thumb_only", False),
    ((1, 0, 0, 0, 0), "fist", True),
    ([0, 0, 0, 0, 0], "fist", True),
    ([True, False, False, False, False], "thumb_only", True),
    ([1.0, 0.0, 0, 0, 0], "thumb_only", True),
    (np.array([1, 0, 0, 0, 0]), "thumb_only", True),
    (["1", 0, 0, 0, 0], "thumb_only", False),
    ([None, 0, 0, 0, 0], "fist", True),
    ([1, 0], "thumb_only", True),
    ([], "open_palm", True),
    ([1, 0, 0, 0, 0, 1], "thumb_only", True),
    ([1, 1, 1, 1, 1], "wave", False),
    (None, "open_palm", False),
    (5, "wave", False),
])
def test_pose_matches(fingers, pose, expected):
    assert gestrix.pose_matches(fingers, pose) is expected
    assert gestrix.pose_matches(fingers=fingers, pose_name=pose) is expected


def test_pose_matches_rejects_a_non_sequence():
    with pytest.raises(TypeError):
        gestrix.pose_matches(5, "fist")


@pytest.mark.parametrize("landmarks, expected", [
    (BACK, "back"),
    (PALM, "palm"),
    (full_hand(index=(0.5, 0.5), pinky=(0.5, 0.6)), None),
    (hand([(0.5, 0.5)] * 17), None),
    (SimpleNamespace(), None),
    (None, None),
])
def test_palm_facing(landmarks, expected):
    assert gestrix.palm_facing(landmarks) == expected


def test_palm_facing_lets_a_broken_point_through():
    broken = full_hand()
    broken.landmark[5] = SimpleNamespace(y=0.5)
    with pytest.raises(AttributeError):
        gestrix.palm_facing(broken)


def test_stillness_tracker():
    t = gestrix.StillnessTracker()
    assert (t.window, t.threshold, t.min_samples, t.samples) == (8, 0.014, 4, [])
    for _ in range(3):
        t.add(full_hand(wrist=(0.25, 0.5)))
    assert t.movement_range() is None and t.is_still() is False
    t.add(full_hand(wrist=(0.25, 0.5)))
    assert t.movement_range() == 0.0 and t.is_still() is True
    for landmarks in (None, SimpleNamespace(), hand([])):
        t.add(landmarks)
    assert len(t.samples) == 4
    for i in range(9):
        t.add(hand([(i / 10, 0.5)]))
    assert len(t.samples) == 8 and t.samples[0] == (0.1, 0.5)
    t.reset()
    assert t.samples == []
    custom = gestrix.StillnessTracker(window=3, threshold=0.5, min_samples=1)
    custom.add(hand([(0.1, 0.2)]))
    assert custom.is_still()
    with pytest.raises(AttributeError):
        custom.add(hand([(0.1, 0.2)]).__class__(landmark=[SimpleNamespace(x=0.1)]))
    assert gestrix.StillnessTracker.movement_range.__doc__ == (
        "Largest travel on either axis across the window, or None if short.")


class FakeClock:
    def __init__(self, t=1000.0):
        self.t = t

    def __call__(self):
        return self.t


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(time, "time", fake)
    return fake


def flags(pose):
    return [1 if f == 1 else 0 for f in gestrix.POSES[pose]]


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records]


EVERY_GESTURE = [("activation", g) for g in gestrix.ACTIVATION_GESTURES] + [
    ("deactivation", g) for g in gestrix.DEACTIVATION_GESTURES]


@pytest.mark.parametrize("name, gesture", EVERY_GESTURE)
def test_every_gesture_completes_once(clock, caplog, name, gesture):
    caplog.set_level(logging.INFO)
    table = gestrix.ACTIVATION_GESTURES if name == "activation" else gestrix.DEACTIVATION_GESTURES
    spec = table[gesture]
    seq = gestrix.GestureSequence(spec, name)
    landmarks = PALM if spec.get("facing") == "palm" else BACK
    results = []
    for step in spec["steps"][:-1]:
        clock.t += 0.05
        results.append(seq.update(flags(step), landmarks))
    while True not in results and len(results) < 100:
        clock.t += 0.05
        results.append(seq.update(flags(spec["steps"][-1]), landmarks))
    assert results.count(True) == 1
    steps = spec["steps"]
    expected = [f"{name}: step {i}/{len(steps)} ({steps[i - 1]})" for i in range(1, len(steps))]
    expected += [f"{name}: hold started", f"{name}: completed"]
    assert records(caplog) == [("INFO", m) for m in expected]
    assert seq.step_index == 0 and seq.hold_start is None
    assert seq.label == spec["label"] and seq.spec is spec


def test_a_step_index_past_the_last_step_is_an_index_error(clock):
    seq = gestrix.GestureSequence(gestrix.ACTIVATION_GESTURES["classic"], "activation")
    seq.step_index = len(gestrix.ACTIVATION_GESTURES["classic"]["steps"])
    with pytest.raises(IndexError, match="^list index out of range$"):
        seq.update(flags("thumb_only"), None)


def test_broken_sequence_resets_with_its_log_line(clock, caplog):
    caplog.set_level(logging.INFO)
    seq = gestrix.GestureSequence(gestrix.ACTIVATION_GESTURES["classic"], "activation")
    seq.update(flags("thumb_only"), None)
    seq.update(flags("victory"), None)
    seq.update(None, None)
    assert (seq.step_index, seq.break_frames, seq.last_matched) == (1, 2, "thumb_only")
    seq.update(flags("pinky_only"), None)
    assert (seq.step_index, seq.break_frames, seq.last_matched) == (0, 0, None)
    assert records(caplog) == [("INFO", "activation: step 1/3 (thumb_only)"),
                               ("INFO", "activation: sequence broken, resetting")]
    caplog.clear()
    for _ in range(3):
        seq.update(flags("victory"), None)  # at the start a reset is silent
    assert records(caplog) == []


def test_hold_progress_and_fields(clock):
    seq = gestrix.GestureSequence(gestrix.ACTIVATION_GESTURES["palm_hold"], "activation")
    assert (seq.name, seq.steps, seq.hold_seconds, seq.required_facing, seq.require_still,
            seq.stillness) == ("activation", ["open_palm"], 1.2, None, False, None)
    assert seq.progress() == 0.0
    assert seq.update(flags("open_palm"), None) is False
    assert seq.hold_start == clock.t
    clock.t += 0.6
    assert seq.progress() == pytest.approx(0.5)
    clock.t = seq.hold_start + 1.2
    assert seq.update(flags("open_palm"), None) is True


def test_back_of_hand_gates(clock):
    seq = gestrix.GestureSequence(gestrix.DEACTIVATION_GESTURES["back_of_hand"], "deactivation")
    assert seq.required_facing == "back" and seq.require_still is True
    tracker = seq.stillness
    assert isinstance(tracker, gestrix.StillnessTracker) and seq.stillness is tracker
    for _ in range(10):
        seq.update(flags("four_up"), PALM)
    assert seq.hold_start is None and seq.break_frames == 0
    assert seq._gates_pass(PALM) is False
    seq.reset()
    assert tracker.samples == []
    for i in range(4):
        seq.update(flags("four_up"), BACK)
        assert (seq.hold_start is not None) == (i == 3)
    assert seq._gates_pass(BACK) is True


def test_sequence_construction(clock):
    seq = gestrix.GestureSequence({"steps": ("fist",), "hold": "0.5"})
    assert (seq.name, seq.label, seq.steps, seq.hold_seconds) == ("gesture", "gesture",
                                                                  ["fist"], 0.5)
    assert gestrix.GestureSequence({}, name="empty").update(flags("fist"), BACK) is False
    assert gestrix.GestureSequence({"label": "L"}, "x").label == "L"
    with pytest.raises(AttributeError):
        gestrix.GestureSequence(["open_palm"])
    with pytest.raises(ValueError):
        gestrix.GestureSequence({"hold": "long"})
    assert gestrix.GestureSequence.BREAK_FRAMES == 3
    assert gestrix.GestureSequence.update.__doc__ == (
        "Feed one frame. True only on the frame the gesture completes.")
    assert gestrix.GestureSequence.progress.__doc__ == (
        "How far into the final hold we are, 0.0-1.0.")
    assert gestrix.GestureSequence.__doc__ and gestrix.StillnessTracker.__doc__


def test_break_frames_is_read_through_the_instance(clock):
    seq = gestrix.GestureSequence(gestrix.ACTIVATION_GESTURES["classic"], "activation")
    seq.BREAK_FRAMES = 5
    seq.update(flags("thumb_only"), None)
    for _ in range(4):
        seq.update(flags("victory"), None)
    assert seq.step_index == 1
    seq.update(flags("victory"), None)
    assert seq.step_index == 0
    assert gestrix.GestureSequence.BREAK_FRAMES == 3
