"""The first panel after a start, asked for as scripts/start asks for it (a
second launch as soon as the shell listens, so within moments of its start):
from the moment its window maps, every frame it shows is the finished card
with the saved settings, never an empty card or the page's defaults. The
window's own pixels are taken as fast as X gives them, on a plain X desktop
and, when with-display runs a compositor (GESTRIX_COMPOSITED=1), on a
composited one, where a window that has drawn nothing yet shows nothing.
Captures of the frames that differ stay in build/shots/panel-first-show*/."""

import subprocess
import time

import numpy
from PIL import Image

from shell_support import (COMPOSITED, MOST_DIFFERENT, PANEL_SIZE as SIZE, Shell, XWindows,
                           captures, card_mask, differing, panel_suite_marks, shows_nothing,
                           wait_until, watch_from_mapping)

pytestmark = panel_suite_marks()

CAPTURES = captures("panel-first-show")
START = 120
DESKTOP = "#808080"
DESKTOP_LEVEL = 128
# Saved in Swipe mode, with a tuned dial and other gestures than the defaults.
SETTINGS = {"mode": "swipe", "swipe_sensitivity": 5, "activation": "palm_hold",
            "deactivation": "pinky_hold"}
# How long the frames are taken after the window maps, and when the panel has
# surely settled after that.
WATCH_SECONDS = 2.0
SETTLE_SECONDS = 2.0


# Below the card's header, whose logo is orange too.
HEADER_HEIGHT = 64


def first_highlighted_row(frame):
    """The topmost row below the header in the page's highlight colour (its
    primary orange), and the mean column of that colour there."""
    red, green, blue = (frame[:, :, i].astype(int) for i in range(3))
    orange = (red > 230) & (green > 130) & (green < 210) & (blue < 110)
    orange[:HEADER_HEIGHT] = False
    rows = numpy.nonzero(orange.any(axis=1))[0]
    assert rows.size, "nothing in the page's highlight colour"
    row = rows[0] + 4
    return row, float(numpy.nonzero(orange[row])[0].mean())


def save(pixels, name):
    CAPTURES.mkdir(parents=True, exist_ok=True)
    path = CAPTURES / f"{name}.png"
    Image.fromarray(pixels).save(path)
    return path


def test_the_first_panel_shows_the_saved_settings_from_its_first_frame(tmp_path):
    subprocess.run(["xsetroot", "-solid", DESKTOP], check=True, timeout=10)
    subprocess.run(["xdotool", "mousemove", "0", "0"], check=True, timeout=10)
    # A loaded test machine may need longer for the page than users wait.
    shell = Shell(tmp_path / "first", env={"CORVANTI_PAGE_READY_BOUND_MS": "60000"})
    shell.write_settings(SETTINGS)
    x = XWindows()
    shell.start()
    second = None
    try:
        assert wait_until(shell.listening, START, step=0.005), shell.log()
        second = subprocess.Popen([str(shell.program)], env=shell.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        window, frames = watch_from_mapping(x, WATCH_SECONDS, START)
        assert second.wait(30) == 0, second.communicate()
        time.sleep(SETTLE_SECONDS)
        finished = x.pixels(window, *SIZE)
        assert finished is not None, "the panel hid by itself"
    finally:
        if second and second.poll() is None:
            second.kill()
        shell.stop()
        x.close()
    assert "Panel page not ready" not in shell.log(), shell.log()
    settled = save(finished, "finished")

    # The finished card is the saved one: Swipe, the middle of the mode row,
    # is the first thing highlighted, not Zoom & Drag at its left.
    row, column = first_highlighted_row(finished)
    assert SIZE[0] / 3 < column < 2 * SIZE[0] / 3, (
        f"the mode row (at {row}) is highlighted at column {column:.0f}, not on Swipe: {settled}")

    mask = card_mask(*SIZE)
    assert frames, "no frame was taken"
    faults = []
    previous = None
    for number, (at, frame) in enumerate(frames):
        if COMPOSITED and shows_nothing(frame, mask, DESKTOP_LEVEL):
            continue
        count = differing(frame, finished, mask)
        if count > MOST_DIFFERENT and count != previous:
            path = save(frame, f"frame-{number:03d}")
            faults.append(f"{at * 1000:.0f} ms after the mapping: {count} pixels differ ({path})")
        previous = count
    print(f"{len(frames)} frames in {WATCH_SECONDS} s")
    assert not faults, (f"frames of the panel that are not the finished card ({settled}):\n" +
                        "\n".join(faults))
