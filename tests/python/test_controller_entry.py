"""The engine process's entry: the embedded interpreter runs entrypoint.pyc
with the engine's flags."""

import importlib.machinery
import importlib.util
import os
import socket
import subprocess
from pathlib import Path

import pytest

RESOURCES = Path(os.environ["GESTRIX_RESOURCES"])
PYTHON = RESOURCES / "python-embed" / "bin" / "python3"
ENTRY = RESOURCES / "python" / "entrypoint.pyc"
FLAGS = ["--camera", "--mode", "--swipe-target", "--swipe-axis", "--zoom-sensitivity",
         "--drag-sensitivity", "--scroll-sensitivity", "--swipe-sensitivity", "--activation",
         "--deactivation"]


def run(*args, env=None):
    base = {k: v for k, v in os.environ.items()
            if not k.startswith("GESTRIX_CAMERA_") and k != "DISPLAY"}
    base.update(env or {})
    return subprocess.run([str(PYTHON), str(ENTRY), *args], cwd=ENTRY.parent, env=base,
                          capture_output=True, text=True, timeout=60)


def test_the_embedded_interpreter_sees_the_system_packages():
    proc = subprocess.run([str(PYTHON), "-c", "import sys, numpy, tkinter; print(sys.prefix)"],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert Path(proc.stdout.strip()) == RESOURCES / "python-embed"


def test_the_ten_flags_are_offered_in_order():
    proc = run("--help")
    assert proc.returncode == 0
    positions = [proc.stdout.index(flag + " ") for flag in FLAGS]
    assert positions == sorted(positions)


def test_a_camera_id_that_is_no_number_is_refused_clearly():
    proc = run("--camera", "front")
    assert proc.returncode == 2
    assert "argument --camera: invalid int value: 'front'" in proc.stderr


@pytest.mark.parametrize("flag, value, accepted", [
    ("--mode", "zoom", "'navigate', 'swipe', 'scroll'"),
    ("--swipe-target", "Reels", "'slides', 'reels'"),
    ("--swipe-axis", "diagonal", "'horizontal', 'vertical'"),
    ("--activation", "thumb_tuck", "'classic', 'palm_hold', 'victory_hold'"),
    ("--deactivation", "classic", "'thumb_tuck', 'pinky_hold', 'back_of_hand'"),
])
def test_an_unknown_word_is_an_argument_error_that_lists_the_accepted_ones(flag, value, accepted):
    proc = run(flag, value)
    assert proc.returncode == 2
    assert f"argument {flag}: invalid choice: '{value}' (choose from {accepted})" in proc.stderr


@pytest.mark.parametrize("value", [str(2**31), str(-2**31 - 1), "1" + "0" * 40])
def test_a_camera_id_outside_the_integer_range_is_an_argument_error(value):
    proc = run("--camera", value)
    assert proc.returncode == 2
    assert f"argument --camera: camera id {value} is out of range" in proc.stderr


def silent_display():
    """A display name whose server accepts the connection and never answers."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    return server, f"127.0.0.1:{server.getsockname()[1] - 6000}"


@pytest.mark.parametrize("display, problem", [
    (None, "no display"),
    (":59999", "cannot connect to display ':59999'"),
    ("silent", "the display '{}' does not answer"),
])
def test_without_a_display_the_engine_says_so_in_one_line(display, problem):
    server = None
    env = {}
    if display == "silent":
        server, display = silent_display()
        problem = problem.format(display)
    if display is not None:
        env["DISPLAY"] = display
    try:
        proc = run("--camera", "0", env=env)
    finally:
        if server is not None:
            server.close()
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [f"Error: cannot open the preview window: {problem}"]
    assert proc.stdout == ""


@pytest.mark.parametrize("args, error", [
    # An abbreviation is not taken for the flag it starts.
    (["--mod", "swipe"], "unrecognized arguments: --mod swipe"),
    (["--camera", "0", "--zoom", "4"], "unrecognized arguments: --zoom 4"),
    # A level the controller could not read would silently become 3.
    (["--zoom-sensitivity", "high"],
     "argument --zoom-sensitivity: invalid level value: 'high' (a whole number, 1 to 5)"),
    (["--drag-sensitivity", "4.5"], "argument --drag-sensitivity: invalid level value: '4.5'"),
    (["--scroll-sensitivity", ""], "argument --scroll-sensitivity: invalid level value: ''"),
    # A value that starts like a flag is still the flag's value.
    (["--swipe-sensitivity", "-inf"], "argument --swipe-sensitivity: invalid level value: '-inf'"),
    (["--zoom-sensitivity", "-nan"], "argument --zoom-sensitivity: invalid level value: '-nan'"),
    (["--camera", "-front"], "argument --camera: invalid int value: '-front'"),
    # A flag is not taken for the value of the one before it.
    (["--zoom-sensitivity", "--camera", "0"],
     "argument --zoom-sensitivity: expected one argument"),
])
def test_an_abbreviated_flag_or_a_level_that_is_no_whole_number_is_an_argument_error(args, error):
    proc = run(*args)
    assert proc.returncode == 2, proc.stderr
    assert error in proc.stderr, proc.stderr
    assert proc.stdout == ""


@pytest.mark.parametrize("args", [
    ["--zoom-sensitivity", "-7"],
    ["--drag-sensitivity", " 2 "],
    ["--scroll-sensitivity", "1" + "0" * 30],
    ["--swipe-sensitivity=-1", "--camera=-1"],
])
def test_whole_number_levels_pass_whatever_their_sign_or_size(args):
    # Past the flags, the engine stops at the missing display.
    proc = run(*args)
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr.splitlines() == ["Error: cannot open the preview window: no display"]


def entry_module():
    loader = importlib.machinery.SourcelessFileLoader("entrypoint_under_test", str(ENTRY))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


LIMITS = {"OPENCV_IO_MAX_IMAGE_WIDTH": "8192", "OPENCV_IO_MAX_IMAGE_HEIGHT": "8192",
          "OPENCV_IO_MAX_IMAGE_PIXELS": "35389440"}


@pytest.mark.parametrize("name, value, kept", [
    # Stricter than the engine, or its own: the user's setting stays.
    ("OPENCV_IO_MAX_IMAGE_WIDTH", "4096", True),
    ("OPENCV_IO_MAX_IMAGE_WIDTH", "8KB", True),
    ("OPENCV_IO_MAX_IMAGE_HEIGHT", "0", True),
    ("OPENCV_IO_MAX_IMAGE_PIXELS", "33mb", True),
    ("OPENCV_IO_MAX_IMAGE_PIXELS", "35389440", True),
    # Looser: OpenCV would decode a frame the engine then refuses.
    ("OPENCV_IO_MAX_IMAGE_WIDTH", "8193", False),
    ("OPENCV_IO_MAX_IMAGE_PIXELS", "34MB", False),
    ("OPENCV_IO_MAX_IMAGE_HEIGHT", "1" + "0" * 19, False),
    # Text OpenCV cannot read (it would end the process as it loads).
    ("OPENCV_IO_MAX_IMAGE_PIXELS", "abc", False),
    ("OPENCV_IO_MAX_IMAGE_PIXELS", "", False),
    ("OPENCV_IO_MAX_IMAGE_WIDTH", " 100", False),
    ("OPENCV_IO_MAX_IMAGE_WIDTH", "-5", False),
    ("OPENCV_IO_MAX_IMAGE_WIDTH", "100x", False),
    ("OPENCV_IO_MAX_IMAGE_HEIGHT", "1" + "0" * 20, False),
])
def test_opencv_decoders_are_held_to_the_engines_frame_limit(name, value, kept):
    entry = entry_module()
    environ = {"HOME": "/home/x"}
    assert entry.limit_decoded_images(environ) == []
    assert environ == {"HOME": "/home/x", **LIMITS}
    environ = {name: value}
    replaced = entry.limit_decoded_images(environ)
    assert environ == {**LIMITS, name: value if kept else LIMITS[name]}
    assert replaced == ([] if kept else [(name, value, int(LIMITS[name]))])


@pytest.mark.parametrize("value", ["abc", ""])
def test_a_decoder_limit_opencv_cannot_read_gives_way_instead_of_ending_the_engine(value):
    # Past the settings, the engine stops at the missing display.
    proc = run("--camera", "0", env={"OPENCV_IO_MAX_IMAGE_PIXELS": value})
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr.splitlines() == [
        f"WARNING: OPENCV_IO_MAX_IMAGE_PIXELS={value} replaced by 35389440, the largest frame "
        "the engine takes",
        "Error: cannot open the preview window: no display"]
