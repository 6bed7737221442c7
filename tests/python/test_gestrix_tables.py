"""The vocabulary as a host sees it: tables, sensitivity, zoom methods."""
import logging
import math
import os
import subprocess
import sys
import textwrap
from fractions import Fraction
from types import SimpleNamespace

import numpy as np
import pytest

import gestrix

WARNING = "Ignoring .corvanti_zoom_apps.json: "


def test_poses_and_gestures():
    assert gestrix.POSES == {
        "open_palm": (1, 1, 1, 1, 1),
        "thumb_only": (1, 0, 0, 0, 0),
        "thumb_index": (1, 1, 0, 0, 0),
        "four_up": (0, 1, 1, 1, 1),
        "three_up": (0, 1, 1, 1, 0),
        "victory": (0, 1, 1, 0, 0),
        "pinky_only": (0, 0, 0, 0, 1),
        "fist": (None, 0, 0, 0, 0),
    }
    assert list(gestrix.POSES) == ["open_palm", "thumb_only", "thumb_index", "four_up",
                                   "three_up", "victory", "pinky_only", "fist"]
    assert gestrix.ACTIVATION_GESTURES == {
        "classic": {"label": "Thumb → L → Open palm",
                    "steps": ["thumb_only", "thumb_index", "open_palm"], "hold": 0.0},
        "palm_hold": {"label": "Hold an open palm", "steps": ["open_palm"], "hold": 1.2},
        "victory_hold": {"label": "Hold a peace sign", "steps": ["victory"], "hold": 1.0},
    }
    assert gestrix.DEACTIVATION_GESTURES == {
        "thumb_tuck": {"label": "Open palm → tuck thumb, hold", "steps": ["open_palm", "four_up"],
                       "hold": 1.0, "facing": None, "still": False},
        "pinky_hold": {"label": "Hold pinky out", "steps": ["pinky_only"], "hold": 1.0,
                       "facing": None, "still": False},
        "back_of_hand": {"label": "Turn hand away, tuck thumb, hold still", "steps": ["four_up"],
                         "hold": 0.8, "facing": "back", "still": True},
    }
    for table in (gestrix.ACTIVATION_GESTURES, gestrix.DEACTIVATION_GESTURES):
        for spec in table.values():
            assert type(spec["steps"]) is list and type(spec["hold"]) is float
            assert list(spec)[:3] == ["label", "steps", "hold"]
    assert list(gestrix.DEACTIVATION_GESTURES["thumb_tuck"]) == [
        "label", "steps", "hold", "facing", "still"]
    assert (gestrix.DEFAULT_ACTIVATION, gestrix.DEFAULT_DEACTIVATION) == ("classic", "thumb_tuck")


def test_modes_targets_axes_tuning():
    assert gestrix.CONTROL_MODES == {
        "navigate": {"label": "Zoom & Drag", "zoom": True, "pan": True, "swipe": False,
                     "scroll": False},
        "swipe": {"label": "Swipe", "zoom": False, "pan": False, "swipe": True, "scroll": False},
        "scroll": {"label": "Scroll", "zoom": False, "pan": False, "swipe": False,
                   "scroll": True},
    }
    assert list(gestrix.CONTROL_MODES["navigate"]) == ["label", "zoom", "pan", "swipe", "scroll"]
    assert gestrix.DEFAULT_MODE == "navigate"
    assert gestrix.SWIPE_TARGETS == {
        "slides": {"label": "Slides", "prev": "left", "prev_emoji": "👈", "next": "right",
                   "next_emoji": "👉"},
        "reels": {"label": "Reels & Shorts", "prev": "up", "prev_emoji": "👆", "next": "down",
                  "next_emoji": "👇"},
    }
    assert list(gestrix.SWIPE_TARGETS["slides"]) == ["label", "prev", "prev_emoji", "next",
                                                     "next_emoji"]
    assert gestrix.DEFAULT_SWIPE_TARGET == "slides"
    assert gestrix.SWIPE_AXES == {
        "horizontal": {"label": "Sideways", "hint": "sweep right to left = forward"},
        "vertical": {"label": "Up & down", "hint": "flick up = forward, swipe sideways = back"},
    }
    assert gestrix.DEFAULT_SWIPE_AXIS == "horizontal"
    assert gestrix.SWIPE_TUNING == {
        "slides": {"spans": 0.75, "floor": 0.1, "cooldown": 1.0},
        "reels": {"spans": 0.55, "floor": 0.075, "cooldown": 0.75},
    }
    assert list(gestrix.SWIPE_TUNING["reels"]) == ["spans", "floor", "cooldown"]
    assert gestrix.PALM_NORMAL_SIGN == -1.0 and type(gestrix.PALM_NORMAL_SIGN) is float


def test_sensitivity_scale():
    assert (gestrix.SENSITIVITY_MIN, gestrix.SENSITIVITY_MAX, gestrix.DEFAULT_SENSITIVITY) == (
        1, 5, 3)
    assert type(gestrix.SENSITIVITY_MIN) is int
    assert gestrix.SENSITIVITY_STEP == 1.3 and type(gestrix.SENSITIVITY_STEP) is float
    assert gestrix.SENSITIVITY_LABELS == {1: "Lowest", 2: "Low", 3: "Default", 4: "High",
                                          5: "Highest"}
    assert gestrix.SENSITIVITY_FEATURES == ("zoom", "drag", "scroll", "swipe")


def test_zoom_methods_table():
    methods = gestrix.ZOOM_METHODS
    assert len(methods) == 60
    assert list(methods)[:3] == ["com.electron.realtimeboard", "com.miro.desktop",
                                 "com.figma.Desktop"]
    assert list(methods)[33] == "chatgpt.exe"
    assert [k for k, v in methods.items() if v == "keys"] == [
        "com.google.Chrome", "com.google.Chrome.canary", "com.apple.Safari",
        "company.thebrowser.Browser", "com.microsoft.edgemac", "org.mozilla.firefox",
        "com.openai.chat", "com.tinyspeck.slackmacgap", "com.microsoft.VSCode", "notion.id",
        "md.obsidian", "code.exe", "notion.exe", "obsidian.exe", "slack.exe", "chatgpt.exe",
        "Code", "code", "Slack", "slack", "obsidian", "Obsidian", "Notion", "notion"]
    # The Linux window classes: each application with the method it has on
    # Windows, whose modifier (Ctrl) and wheel zoom Linux shares.
    linux = list(methods)[34:]
    assert [a for a in linux if methods[a] == "scroll"] == [
        "Google-chrome", "google-chrome", "Google-chrome-beta", "Google-chrome-unstable",
        "Google-chrome-canary", "Chromium", "chromium", "Chromium-browser", "Microsoft-edge",
        "microsoft-edge", "Microsoft-edge-beta", "Microsoft-edge-dev", "firefox", "Firefox",
        "firefox-esr", "Blender", "blender", "figma-linux"]
    for linux_id, windows_id in [("Google-chrome", "chrome.exe"), ("Microsoft-edge", "msedge.exe"),
                                 ("firefox", "firefox.exe"), ("Blender", "blender.exe"),
                                 ("figma-linux", "figma.exe"), ("Code", "code.exe"),
                                 ("Slack", "slack.exe"), ("obsidian", "obsidian.exe"),
                                 ("Notion", "notion.exe")]:
        assert methods[linux_id] == methods[windows_id], linux_id
    assert gestrix.DEFAULT_ZOOM_METHOD == "scroll"
    assert gestrix.ZOOM_METHOD_OVERRIDES.name == ".corvanti_zoom_apps.json"


@pytest.mark.parametrize("level, expected", [
    (3, 3), (0, 1), (7, 5), (-4, 1), (4.9, 4), (0.99, 1), (-0.5, 1), ("5", 5), (" 2 ", 2),
    ("-2", 1), ("1_0", 5), (True, 1), (False, 1), ("4.5", 3), (4.5, 4), ("", 3), ("high", 3),
    ("0x5", 3), ("3.5", 3), (None, 3), (float("nan"), 3), ([4], 3), (b"4", 4),
    (Fraction(9, 2), 4), (np.int64(2), 2), (np.float64(4.7), 4), (10**30, 5), (-10**30, 1),
    ("9" * 5000, 3),
])
def test_clamp_sensitivity(level, expected):
    result = gestrix.clamp_sensitivity(level)
    assert result == expected and type(result) is int
    assert gestrix.clamp_sensitivity(level=level) == expected


def test_clamp_sensitivity_lets_overflow_through():
    with pytest.raises(OverflowError):
        gestrix.clamp_sensitivity(float("inf"))
    with pytest.raises(OverflowError):
        gestrix.sensitivity_factor(float("-inf"))


@pytest.mark.parametrize("level, factor", [
    (1, 0.5917159763313609), (2, 0.7692307692307692), (3, 1.0), (4, 1.3),
    (5, 1.6900000000000002), (9, 1.6900000000000002), ("high", 1.0), (None, 1.0),
])
def test_sensitivity_factor(level, factor):
    assert gestrix.sensitivity_factor(level) == factor


@pytest.mark.parametrize("args, expected", [
    ((0.1, 1.6900000000000002, 0.02), 0.05917159763313609),
    ((0.1, 0.5917159763313609, 0.02), 0.16900000000000004),
    ((0.05, 1.6900000000000002, 0.03), 0.03),
    ((-1.0, 1.0), 0.0),
    ((0.06, 2.0, 0.03), 0.03),
    ((1, 4), 0.25),
])
def test_shrink(args, expected):
    assert gestrix.shrink(*args) == expected


def test_shrink_errors():
    assert gestrix.shrink(value=0.5, factor=2.0, floor=0.1) == 0.25
    with pytest.raises(ZeroDivisionError):
        gestrix.shrink(1.0, 0.0)
    with pytest.raises(TypeError):
        gestrix.shrink("0.1", 1.0)


def test_frontmost_bundle_id_passes_the_platform_answer(monkeypatch):
    answers = iter(["com.google.Chrome", None, ""])
    fake = SimpleNamespace(frontmost_app_id=lambda: next(answers))
    monkeypatch.setattr(gestrix, "osbackend", fake, raising=False)
    assert [gestrix.frontmost_bundle_id() for _ in range(3)] == ["com.google.Chrome", None, ""]


@pytest.fixture
def overrides(tmp_path, monkeypatch):
    path = tmp_path / ".corvanti_zoom_apps.json"
    monkeypatch.setattr(gestrix, "ZOOM_METHOD_OVERRIDES", path)
    return path


def warnings_of(caplog):
    records = [r for r in caplog.records if r.name == "root"]
    for r in records:
        assert r.levelno == logging.WARNING and r.getMessage().startswith(WARNING)
    return len(records)


@pytest.mark.parametrize("content, chrome, example, warnings", [
    (None, "keys", "scroll", 0),
    (b'{"com.google.Chrome": "scroll", "org.example.app": "keys"}', "scroll", "keys", 0),
    (b'{"com.google.Chrome": "Keys", "org.example.app": "zoom"}', "keys", "scroll", 0),
    (b'{"org.example.app": 1, "com.google.Chrome": null}', "keys", "scroll", 0),
    (b'{"org.example.app": "keys", "org.example.app": "scroll"}', "keys", "scroll", 0),
    (b"", "keys", "scroll", 2),
    (b"not json", "keys", "scroll", 2),
    (b"[1, 2", "keys", "scroll", 2),
    (b"3", "keys", "scroll", 2),
    (b"null", "keys", "scroll", 2),
    (b'["org.example.app"]', "keys", "scroll", 1),
    (b'"org.example.app"', "keys", "scroll", 1),
    (b'{"org.example.app": "keys", "\xff": 1}', "keys", "scroll", 2),
])
def test_zoom_method_for_file_contents(overrides, caplog, content, chrome, example, warnings):
    caplog.set_level(logging.INFO)
    if content is not None:
        overrides.write_bytes(content)
    assert gestrix.zoom_method_for("com.google.Chrome") == chrome
    assert gestrix.zoom_method_for(bundle_id="org.example.app") == example
    assert warnings_of(caplog) == warnings


def test_zoom_method_for_hostile_files(overrides, caplog):
    caplog.set_level(logging.INFO)
    overrides.mkdir()
    assert gestrix.zoom_method_for("com.google.Chrome") == "keys"
    overrides.rmdir()
    with open(overrides, "wb") as f:
        f.truncate(64 * 1024 * 1024)  # sparse: refused unread
    assert gestrix.zoom_method_for("com.google.Chrome") == "keys"
    overrides.unlink()
    os.mkfifo(overrides)
    assert gestrix.zoom_method_for("com.google.Chrome") == "keys"
    assert warnings_of(caplog) == 3
    assert "Is a directory" in caplog.records[0].getMessage()


def test_zoom_method_for_without_an_id(overrides, caplog):
    caplog.set_level(logging.INFO)
    overrides.write_text('{"": "keys"}')
    assert gestrix.zoom_method_for(None) == "scroll"
    assert gestrix.zoom_method_for("") == "scroll"
    assert warnings_of(caplog) == 0
    with pytest.raises(TypeError):
        gestrix.zoom_method_for(42)


def test_zoom_method_for_reads_each_time(overrides):
    assert gestrix.zoom_method_for("com.figma.Desktop") == "scroll"
    assert gestrix.zoom_method_for("com.figma.desktop") == "scroll"
    overrides.write_text('{"com.figma.Desktop": "keys"}')
    assert gestrix.zoom_method_for("com.figma.Desktop") == "keys"
    overrides.write_text('{}')
    assert gestrix.zoom_method_for("com.figma.Desktop") == "scroll"
    assert overrides.read_text() == "{}"


def test_override_file_in_the_home_folder(tmp_path):
    (tmp_path / ".corvanti_zoom_apps.json").write_text('{"org.example.app": "keys"}')
    code = """
        import os, gestrix
        print(gestrix.zoom_method_for("org.example.app"))
        os.environ["HOME"] = "/nowhere"
        print(gestrix.zoom_method_for("org.example.app"))
        open(gestrix.ZOOM_METHOD_OVERRIDES, "w").write("{")
        print(gestrix.zoom_method_for("org.example.app"))
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                            env=dict(os.environ, HOME=str(tmp_path)),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["keys", "keys", "scroll"]
    [line] = result.stderr.splitlines()
    assert line.startswith("WARNING: Ignoring .corvanti_zoom_apps.json: ")


def test_the_ten_engine_options_are_described_once():
    options = gestrix._ENGINE_OPTIONS
    assert [o[0] for o in options] == [
        "--camera", "--mode", "--swipe-target", "--swipe-axis", "--zoom-sensitivity",
        "--drag-sensitivity", "--scroll-sensitivity", "--swipe-sensitivity", "--activation",
        "--deactivation"]
    defaults = {keyword: default for _flag, keyword, _kind, _table, default in options}
    assert defaults == {
        "camera_id": 0, "control_mode": gestrix.DEFAULT_MODE,
        "swipe_target": gestrix.DEFAULT_SWIPE_TARGET, "swipe_axis": gestrix.DEFAULT_SWIPE_AXIS,
        "zoom_sensitivity": gestrix.DEFAULT_SENSITIVITY,
        "drag_sensitivity": gestrix.DEFAULT_SENSITIVITY,
        "scroll_sensitivity": gestrix.DEFAULT_SENSITIVITY,
        "swipe_sensitivity": gestrix.DEFAULT_SENSITIVITY,
        "activation": gestrix.DEFAULT_ACTIVATION, "deactivation": gestrix.DEFAULT_DEACTIVATION}
    for _flag, _keyword, kind, table, default in options:
        if kind == "camera":
            assert table == ""
        else:
            # Each word or level is a key of the module's table it names.
            assert default in getattr(gestrix, table)
    # The constructor's keywords take the same defaults.
    doc = gestrix.HandGestureController.__init__.__doc__
    for keyword, default in defaults.items():
        assert f"{keyword}: object = {default!r}" in doc, keyword


class _TextWithoutTruth(str):
    def __len__(self):
        raise ArithmeticError("no length here")


@pytest.mark.parametrize("bundle_id, error", [
    (np.zeros((2, 2)), ValueError),
    (_TextWithoutTruth("com.google.Chrome"), ArithmeticError),
    (5, TypeError),
])
def test_zoom_method_for_a_bundle_id_whose_truth_fails_raises_its_error(bundle_id, error):
    # Never an error left pending for the next call to trip over.
    with pytest.raises(error):
        gestrix.zoom_method_for(bundle_id)
    assert gestrix.zoom_method_for(None) == gestrix.zoom_method_for("")


def test_no_method_of_a_class_runs_with_none_for_self():
    """Every method of every class, called on its class with None in place of
    an instance, is refused with TypeError; none calls through a null object
    (a crash). Run in a child process, which names the method that killed it."""
    script = textwrap.dedent("""
        import inspect, sys
        import gestrix
        for name in sorted(dir(gestrix)):
            cls = getattr(gestrix, name)
            if not isinstance(cls, type):
                continue
            for method in sorted(dir(cls)):
                if method.startswith("__"):
                    continue
                attr = inspect.getattr_static(cls, method, None)
                if type(attr).__name__ != "instancemethod":
                    continue
                print(name, method, flush=True)
                try:
                    getattr(cls, method)(None)
                except TypeError:
                    continue
                print("accepted None:", name, method, flush=True)
                sys.exit(3)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120)
    called = result.stdout.splitlines()
    assert result.returncode == 0, f"ended with {result.returncode} at {called[-1:]}: {result.stderr}"
    assert len(called) > 20  # the classes' methods were reached
