"""Pinch zoom end to end from the gesture dispatch to the X server. No photo
shows the zoom pose (thumb and index out, middle and ring curled), let alone a
pinch that widens, so the frames are landmark sequences handed to the
controller's dispatch (update_continuous_gestures), as the frame pipeline
hands them over; the keys and wheel notches go through the real XTest sink
and are read back with the raw-event recorder. The controllers are armed
through the face."""

import json
import logging
import time
import tkinter

import pytest

import gestrix
import osbackend_recorder
from actions_support import (FIST, OPEN_PALM, TURBO_POSE, ZOOM_POSE, camera, controller, hand,
                             info_lines, recorder, take)

CTRL_DOWN, CTRL_UP = "key_down Control_L", "key_up Control_L"
WHEEL_UP = ["button_down 4", "button_up 4"]
WHEEL_DOWN = ["button_down 5", "button_up 5"]
ZOOM_IN_KEYS = [CTRL_DOWN, "key_down equal", "key_up equal", CTRL_UP]
ZOOM_OUT_KEYS = [CTRL_DOWN, "key_down minus", "key_up minus", CTRL_UP]


@pytest.fixture
def front_app():
    """Makes a window of the given class the active one, as the user's
    application in front."""
    windows = []

    def make(class_name):
        root = tkinter.Tk(className=class_name)
        root.geometry("300x200+40+40")
        root.update()
        windows.append(root)
        assert osbackend_recorder.activate_window(root.winfo_id())
        return root

    yield make
    for w in windows:
        w.destroy()


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A home folder of its own, so that the zoom-method overrides are the
    test's: as if the module had been loaded with it as home."""
    folder = tmp_path / "home"
    folder.mkdir()
    monkeypatch.setenv("HOME", str(folder))
    monkeypatch.setattr(gestrix, "ZOOM_METHOD_OVERRIDES", folder / ".corvanti_zoom_apps.json")
    return folder


def frame(c, fingers, pinch=0.4):
    c.update_continuous_gestures(fingers, hand(pinch=pinch))


def engage(c, rec, pinch=0.4):
    """Three frames in the pose; what reached the server on each."""
    posted = []
    for _ in range(3):
        frame(c, ZOOM_POSE, pinch)
        posted.append(take(rec))
    assert c.zoom_active
    return posted


def test_the_zoom_pose_holds_the_modifier_around_the_wheel_notches(camera, home, front_app,
                                                                    recorder, caplog):
    caplog.set_level(logging.INFO)
    front_app("gxviewer")
    c = controller()
    assert engage(c, recorder) == [[], [], [CTRL_DOWN]]
    assert info_lines(caplog)[-1] == "Zoom engaged (pinch=0.400) app=Gxviewer method=scroll"
    assert c.status_emoji == "\U0001f50d"

    frame(c, ZOOM_POSE, 0.46)  # 15 % wider: one notch in
    assert take(recorder) == WHEEL_UP
    frame(c, ZOOM_POSE, 0.53)  # wider again, but within the zoom-in interval
    assert take(recorder) == []
    time.sleep(c.ZOOM_MIN_INTERVAL)
    frame(c, ZOOM_POSE, 0.53)
    assert take(recorder) == WHEEL_UP
    # Turning back needs both time and a clear move.
    frame(c, ZOOM_POSE, 0.45)
    time.sleep(c.ZOOM_REVERSE_DELAY)
    frame(c, ZOOM_POSE, 0.45)  # 15 % narrower: too small a move to turn
    assert take(recorder) == []
    frame(c, ZOOM_POSE, 0.40)  # 25 % narrower: one notch out
    assert take(recorder) == WHEEL_DOWN

    # Off the pose: three frames of grace, the fourth lets the modifier up.
    for _ in range(3):
        frame(c, OPEN_PALM)
        assert c.zoom_active and take(recorder) == []
    frame(c, OPEN_PALM)
    assert take(recorder) == [CTRL_UP]
    assert info_lines(caplog)[-1] == "Zoom released"
    assert (c.zoom_active, c.zoom_modifier_down, c.status_emoji) == (False, False, "")


def test_turbo_steps_while_the_pinky_is_out(camera, home, recorder):
    c = controller()
    engage(c, recorder)
    for _ in range(3):
        frame(c, TURBO_POSE, 0.5)  # 25 % past the width at engaging
        time.sleep(c.ZOOM_TURBO_INTERVAL)
    frame(c, TURBO_POSE, 0.42)  # back inside the neutral band
    assert take(recorder) == WHEEL_UP * 3
    c.cancel_zoom()
    assert take(recorder) == [CTRL_UP]


@pytest.mark.parametrize("end, lines", [
    ("hand_lost", []),
    ("fist", ["Pan engaged", "Zoom released"]),
    ("deactivate", ["Zoom released", "\u23f9\ufe0f  Deactivated via 'Hold pinky out'"]),
])
def test_every_way_out_of_zoom_lets_the_modifier_up(camera, home, recorder, caplog, end, lines):
    caplog.set_level(logging.INFO)
    c = controller()
    engage(c, recorder)
    caplog.clear()
    if end == "hand_lost":
        for _ in range(3):
            c.handle_hand_lost()
            assert take(recorder) == []
        c.handle_hand_lost()
        lines = ["Zoom released"]
    elif end == "fist":
        # The fist counts as off the zoom pose until pan takes the hand on its third frame.
        for _ in range(2):
            frame(c, FIST)
            assert c.zoom_active and take(recorder) == []
        frame(c, FIST)
        assert c.pan_active
    else:
        c.deactivate()
    assert take(recorder) == [CTRL_UP]
    assert info_lines(caplog) == lines
    assert not c.zoom_active and not c.zoom_modifier_down


def test_the_engine_reads_the_override_file_the_module_names(camera, home, front_app, recorder,
                                                             monkeypatch):
    # A home folder that changes after the module loaded is not followed: the
    # engine and a host asking zoom_method_for read the same file.
    elsewhere = home.parent / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / ".corvanti_zoom_apps.json").write_text(json.dumps({"Gxslides": "keys"}))
    monkeypatch.setenv("HOME", str(elsewhere))
    front_app("gxslides")
    c = controller()
    engage(c, recorder)
    assert (c.zoom_target_app, c.zoom_method) == ("Gxslides", "scroll")
    assert gestrix.zoom_method_for("Gxslides") == "scroll"
    c.release_synthetic_input()
    take(recorder)
    # The file the module names is read anew at the next engagement.
    (home / ".corvanti_zoom_apps.json").write_text(json.dumps({"Gxslides": "keys"}))
    engage(c, recorder)
    assert (c.zoom_target_app, c.zoom_method) == ("Gxslides", "keys")
    assert gestrix.zoom_method_for("Gxslides") == "keys"


def test_a_linux_application_zooms_by_its_tables_method_unless_overridden(camera, home,
                                                                          front_app, recorder):
    # Tk names the window class "Code", as VS Code's Linux build does.
    front_app("code")
    c = controller()
    assert engage(c, recorder) == [[], [], []]
    assert (c.zoom_target_app, c.zoom_method) == ("Code", "keys")
    frame(c, ZOOM_POSE, 0.46)
    assert take(recorder) == ZOOM_IN_KEYS
    c.release_synthetic_input()
    (home / ".corvanti_zoom_apps.json").write_text(json.dumps({"Code": "scroll"}))
    engage(c, recorder)
    assert (c.zoom_method, c.zoom_modifier_down) == ("scroll", True)
    c.release_synthetic_input()
    assert take(recorder) == [CTRL_UP]


def test_a_host_that_points_the_overrides_at_nothing_gets_the_table(camera, home, front_app,
                                                                    recorder, monkeypatch, caplog):
    monkeypatch.setattr(gestrix, "ZOOM_METHOD_OVERRIDES", None)
    front_app("gxslides")
    c = controller()
    caplog.set_level(logging.WARNING)
    engage(c, recorder)
    assert c.zoom_method == "scroll" and c.zoom_active
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and warnings[0].startswith("Ignoring .corvanti_zoom_apps.json: ")
    assert gestrix.zoom_method_for("Gxslides") == "scroll"
    c.release_synthetic_input()


def test_an_application_set_to_keys_gets_modifier_chords(camera, home, front_app, recorder,
                                                          caplog):
    caplog.set_level(logging.INFO)
    (home / ".corvanti_zoom_apps.json").write_text(json.dumps({"Gxslides": "keys"}))
    front_app("gxslides")
    c = controller()
    assert engage(c, recorder) == [[], [], []]  # nothing is held for chords
    assert info_lines(caplog)[-1] == "Zoom engaged (pinch=0.400) app=Gxslides method=keys"
    frame(c, ZOOM_POSE, 0.46)
    assert take(recorder) == ZOOM_IN_KEYS
    time.sleep(max(c.ZOOM_KEY_INTERVAL, c.ZOOM_REVERSE_DELAY))
    frame(c, ZOOM_POSE, 0.34)  # 26 % narrower
    assert take(recorder) == ZOOM_OUT_KEYS
    for _ in range(4):
        frame(c, OPEN_PALM)
    assert info_lines(caplog)[-1] == "Zoom released"
    assert take(recorder) == []
    # Another application in front zooms by scrolling again.
    front_app("gxviewer")
    engage(c, recorder)
    assert (c.zoom_target_app, c.zoom_method, c.zoom_modifier_down) == ("Gxviewer", "scroll", True)
    c.release_synthetic_input()
    assert take(recorder) == [CTRL_UP]
