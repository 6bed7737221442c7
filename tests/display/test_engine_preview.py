"""The engine's camera preview as the shell starts the engine, drawn by the
toolkit on the X display: a plain window of the preview's size placed left of
the rail, which comes back as it was when the window manager closes it (the
preview is a view of the camera, not a control: stopping stays the rail's).
A Qt platform a desktop exports for its other programs leaves the preview on
X11; where Qt's X11 platform cannot be loaded, the engine says so and ends."""

import re
import shutil
import subprocess
import sysconfig
import time
import tkinter
from pathlib import Path

import pytest

from engine_support import BACKGROUND, RESOURCES, Engine, needs_engine, write_sequence
from feedback_support import x11

pytestmark = needs_engine

TITLE = "Hand Gesture Controller"


def preview():
    """(window id, x, y, width, height) of the preview, or None."""
    out = subprocess.run(["xwininfo", "-name", TITLE], capture_output=True, text=True,
                         timeout=10).stdout
    found = re.search(r"Window id: (0x[0-9a-f]+)", out)
    if not found:
        return None
    value = {key: int(re.search(rf"{key}:\s+(-?\d+)", out).group(1))
             for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
    return (int(found.group(1), 16), value["Absolute upper-left X"],
            value["Absolute upper-left Y"], value["Width"], value["Height"])


def wait_for(check, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        answer = check()
        if answer:
            return answer
        time.sleep(0.1)
    return check()


def test_the_preview_closed_by_the_window_manager_comes_back_as_it_was(tmp_path):
    pattern = write_sequence(tmp_path, [(None, 40)])
    engine = Engine(pattern, "palm_hold", "pinky_hold", env={"QT_QPA_PLATFORM": "xcb"})
    try:
        # Placed once frames come: give it a few to settle.
        first = wait_for(preview, 60)
        assert first is not None, "no preview window:\n" + "\n".join(engine.log())
        time.sleep(2.0)
        first = preview()
        # The plain picture of the preview's size: no toolbar or status bar.
        assert first[3:] == (320, 240), first
        for _ in range(2):
            x11().close(first[0])
            # Back under a new window, placed again with the next frames.
            wait_for(lambda: (lambda p: p and p[0] != first[0] and p[1:] == first[1:])(preview()),
                     20)
            again = preview()
            assert again is not None, "the preview did not come back"
            assert again[0] != first[0] and again[1:] == first[1:], (first, again)
            assert engine.proc.poll() is None
            first = again
    finally:
        rc = engine.stop()
    log = engine.log()
    assert rc == 0, "\n".join(log)
    assert not any("BadDrawable" in line or "QXcbConnection" in line for line in log), "\n".join(log)


def region_colour(x, y, width, height, name):
    """The mean colour (0-255 per channel) of a part of the screen, saved as
    build/shots/<name>.png for looking at."""
    shots = RESOURCES.parent / "shots"
    shots.mkdir(exist_ok=True)
    path = shots / f"{name}.png"
    subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                    str(path)], check=True, timeout=30)
    out = subprocess.run(["convert", str(path), "-resize", "1x1!", "-format",
                          "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]", "info:"],
                         capture_output=True, text=True, timeout=30).stdout.split()
    return tuple(int(v) for v in out)


def test_the_preview_repaints_when_uncovered_while_the_camera_is_silent(tmp_path):
    # A short recording of an empty grey scene; then the camera says nothing.
    pattern = write_sequence(tmp_path, [(None, 2)])
    engine = Engine(pattern, "palm_hold", "pinky_hold", env={"QT_QPA_PLATFORM": "xcb"})
    try:
        assert engine.wait_for(lambda lines: any(l and "Camera stopped delivering frames" in l
                                                 for l in lines), 60), "\n".join(engine.log())
        found = wait_for(preview, 10)
        assert found is not None, "no preview window"
        _, x, y, width, height = found
        shown = region_colour(x, y, width, height, "preview-silent")
        assert all(abs(c - v) <= 8 for c, v in zip(shown, BACKGROUND)), shown

        # A window passes over the preview (a menu, another program's window)...
        cover = tkinter.Tk()
        try:
            cover.overrideredirect(True)
            cover.configure(background="#ff0000")
            cover.geometry(f"{width}x{height}+{x}+{y}")
            cover.update()
            time.sleep(1.0)
            cover.update()
            assert region_colour(x, y, width, height, "preview-covered")[0] > 200
        finally:
            cover.destroy()
        # ...and once it is gone, the preview shows the last frame again.
        time.sleep(1.5)
        again = region_colour(x, y, width, height, "preview-uncovered")
        assert all(abs(c - v) <= 8 for c, v in zip(again, BACKGROUND)), (
            f"the uncovered preview shows {again}, not its last frame {shown}")
        assert engine.proc.poll() is None
    finally:
        rc = engine.stop()
    assert rc == 0, "\n".join(engine.log())


@pytest.mark.parametrize("env", [
    {"QT_QPA_PLATFORM": "wayland"},
    {"QT_QPA_PLATFORM": "nosuchplatform"},
    {"QT_QPA_PLATFORM": "wayland;xcb:nograb"},
    # A plugin folder without X11's: Qt still has its own.
    {"QT_QPA_PLATFORM": "wayland", "QT_QPA_PLATFORM_PLUGIN_PATH": "{empty}"},
], ids=["wayland", "made-up", "fallback-list", "wayland-empty-plugin-folder"])
def test_a_qt_platform_the_preview_cannot_use_leaves_it_on_x11(tmp_path, env):
    empty = tmp_path / "plugins"
    empty.mkdir()
    env = {k: v.format(empty=empty) for k, v in env.items()}
    pattern = write_sequence(tmp_path, [(None, 40)])
    engine = Engine(pattern, "palm_hold", "pinky_hold", env=env)
    try:
        assert wait_for(preview, 60) is not None, "no preview window:\n" + "\n".join(engine.log())
        # Sized as it was made once the toolkit has settled.
        found = wait_for(lambda: (lambda p: p if p and p[3:] == (320, 240) else None)(preview()),
                         10)
        assert found is not None, preview()
        assert engine.proc.poll() is None
    finally:
        rc = engine.stop()
    log = engine.log()
    assert rc == 0, "\n".join(log)
    assert not any("Qt platform plugin" in line or "Error" in line for line in log), "\n".join(log)


def broken_library_folder(folder):
    """A folder whose library of Qt's X11 platform (libQt5XcbQpa, which only
    its xcb plugin uses) is another library under that name, as a broken or
    mismatched install leaves it: Qt finds the plugin but cannot load it."""
    folder.mkdir()
    stranger = Path("/usr/lib") / sysconfig.get_config_var("MULTIARCH") / "libz.so.1"
    shutil.copy(stranger, folder / "libQt5XcbQpa.so.5")
    return folder


def test_without_a_loadable_x11_platform_the_engine_says_so_and_exits_1(tmp_path):
    pattern = write_sequence(tmp_path, [(None, 40)])
    engine = Engine(pattern, "palm_hold", "pinky_hold",
                    env={"QT_QPA_PLATFORM": "xcb",
                         "LD_LIBRARY_PATH": str(broken_library_folder(tmp_path / "lib"))})
    try:
        engine.proc.wait(timeout=90)
    finally:
        rc = engine.stop()
    log = engine.log()
    errors = [line for line in log if "cannot open the preview window" in line]
    assert rc == 1, "\n".join(log)
    assert len(errors) == 1, "\n".join(log)
    assert errors[0].startswith("ERROR: Error: cannot open the preview window: Qt's \"xcb\" "
                                "platform plugin cannot be loaded: "), errors[0]
    assert "libQt5XcbQpa.so.5" in errors[0], errors[0]
    assert preview() is None
