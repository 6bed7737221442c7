"""The swipe overlay, the emoji overlay window and the picture and text
overlays of the real controller on a real X server: shown, hidden on the
rail's timers (in the controller's own main loop where it matters), never
focused."""

import shutil
import subprocess
import threading
import time
import tkinter

import pytest
from PIL import Image, ImageDraw

import feedback_support as fs
from feedback_support import camera, controller, root  # noqa: F401 (fixtures)

import gestrix  # noqa: E402


@pytest.fixture
def picture(tmp_path):
    path = tmp_path / "pointing.png"
    img = Image.new("RGBA", (64, 48), (0, 0, 0, 0))
    ImageDraw.Draw(img).ellipse((4, 4, 60, 44), fill=(240, 120, 20, 255))
    img.save(path)
    return str(path)


def screen(c):
    return c.taskbar.winfo_screenwidth(), c.taskbar.winfo_screenheight()


@pytest.fixture
def focused(root):
    """A window of the application in front, holding the keyboard focus."""
    front = tkinter.Toplevel(root)
    front.geometry("200x100+40+40")
    entry = tkinter.Entry(front)
    entry.pack()
    front.update()
    front.focus_force()
    entry.focus_set()
    front.update()
    deadline = time.monotonic() + 5
    while fs.x11().focus() in (0, 1) and time.monotonic() < deadline:
        front.update()
        time.sleep(0.02)
    yield fs.x11().focus()
    front.destroy()


def test_swipe_overlay_shows_and_hides_on_its_timer_in_the_main_loop(controller):
    c = controller
    sw, sh = screen(c)
    overlay, label = c.swipe_overlay, c.swipe_label
    assert overlay.state() == "withdrawn" and not overlay.winfo_ismapped()
    assert overlay.overrideredirect()
    assert (label.cget("fg"), label.cget("bg"), label.cget("text")) == ("white", "black", "")

    def scenario():
        # A swipe fired without the rail as its display shows in the overlay.
        # Timed from before the call: the hide timer is set before the key is
        # sent, and the key waits for the X server.
        shown = time.monotonic()
        c.fire_swipe("prev")
        assert (label.cget("text"), label.cget("fg"), label.cget("bg")) == ("👈", "black", "orange")
        assert c.swipe_visible
        yield overlay.winfo_ismapped
        assert overlay.wm_geometry() == f"400x100+{int((sw - 400) / 2)}+{int((sh - 100) / 2)}"
        assert (overlay.winfo_rootx(), overlay.winfo_rooty()) == (int((sw - 400) / 2),
                                                                   int((sh - 100) / 2))
        fs.screenshot("swipe-overlay")
        # Ignored while shown: no new text, and no timer of its own.
        c.show_swipe("👉", 50)
        yield 0.3
        assert label.cget("text") == "👈" and c.swipe_visible
        yield lambda: not c.swipe_visible
        assert time.monotonic() - shown >= 2.0  # fire_swipe shows for 2000 ms
        assert label.cget("text") == "" and label.cget("bg") == "orange"
        yield 0.05
        assert overlay.state() == "withdrawn"
        # Shown again when asked.
        c.show_swipe("👉", 100)
        yield overlay.winfo_ismapped
        assert label.cget("text") == "👉"
        yield lambda: not c.swipe_visible

    fs.during_run(c, scenario)


def preview_left_edge():
    info = subprocess.run(["xwininfo", "-name", "Hand Gesture Controller"], capture_output=True,
                          text=True, timeout=10).stdout
    for line in info.splitlines():
        if "Absolute upper-left X" in line:
            return int(line.split()[-1])
    return None


def test_a_swipe_on_the_rail_is_cleared_three_seconds_later_in_the_main_loop(controller):
    c = controller
    slot = c.taskbar_swipe_label
    sw = c.taskbar.winfo_screenwidth()

    def scenario():
        c.fire_swipe("next", "taskbar")
        fired = time.monotonic()
        assert slot.cget("text") == "👉"
        assert not c.swipe_visible  # the rail, not the overlay
        yield 0.1
        fs.screenshot("rail-swipe-next")
        # The loop places its preview left of the rail by the rail's screen
        # width (a window manager may add its border).
        if shutil.which("xwininfo"):
            left = preview_left_edge()
            assert left is not None and 0 <= left - (sw - (44 + 28) - 320 - 10) <= 8
        # Still shown well before its three seconds (counted from the swipe: the
        # look-up above may take a while on a loaded machine).
        yield max(0.0, fired + 2.5 - time.monotonic())
        text, waited = slot.cget("text"), time.monotonic() - fired
        assert text == "👉" or waited >= 3.0, (text, waited)
        yield lambda: slot.cget("text") == ""
        assert time.monotonic() - fired >= 3.0

    fs.during_run(c, scenario)


def test_timers_fire_only_in_the_pump(controller):
    c = controller
    c.show_swipe("👈", 0)
    time.sleep(0.2)
    assert c.swipe_visible and c.swipe_label.cget("text") == "👈"
    fs.pump(c, until=lambda: not c.swipe_visible)
    assert c.swipe_label.cget("text") == ""


def test_hide_swipe_without_a_show(controller):
    c = controller
    c.hide_swipe()
    assert c.swipe_label.cget("text") == "" and not c.swipe_visible
    assert (c.swipe_label.cget("fg"), c.swipe_label.cget("bg")) == ("white", "black")


def test_show_emoji_simple_safe_goes_to_the_swipe_overlay(controller):
    c = controller
    c.show_emoji_simple_safe("👉", 100)
    assert c.swipe_label.cget("text") == ""  # posted: waits for the pump
    fs.pump(c, until=lambda: c.swipe_visible)
    assert c.swipe_label.cget("text") == "👉"
    fs.pump(c, until=lambda: not c.swipe_visible)


def test_emoji_overlay_window_sequence_in_the_main_loop(controller):
    c = controller
    with pytest.raises(AttributeError, match="emoji_label"):
        c.show_swipe_emoji()
    c.setup_emoji_overlay()
    sw, sh = screen(c)
    window = c.emoji_overlay
    label = c.emoji_label
    assert label is c.emoji_overlay_label
    assert (label.cget("bg"), label.cget("text")) == ("white", "")

    def scenario():
        yield window.winfo_ismapped
        assert window.wm_geometry() == f"300x300+{int((sw - 300) / 2)}+{int((sh - 300) / 2)}"
        start = time.monotonic()
        c.show_swipe_left()
        assert (label.cget("text"), label.cget("fg"), label.cget("bg")) == ("👈", "black", "yellow")
        assert c.emoji_visible
        yield 0.1
        fs.screenshot("emoji-overlay-left")
        yield lambda: window.state() == "withdrawn"
        assert 1.0 <= time.monotonic() - start < 2.0
        assert c.emoji_visible  # the withdraw comes first, the clearing later
        yield lambda: not c.emoji_visible
        assert time.monotonic() - start >= 2.0
        assert label.cget("text") == "" and label.cget("bg") == "yellow"
        # Withdrawn by the last swipe, mapped again by the next one.
        c.show_swipe_emoji("👉", 100)
        # Read before the pump runs: on a loaded machine the mapping may be seen
        # only after the 100 ms are over.
        assert label.cget("text") == "👉"
        yield window.winfo_ismapped
        yield lambda: not c.emoji_visible

    fs.during_run(c, scenario)


def test_emoji_overlay_ignores_requests_while_up(controller, focused):
    c = controller
    c.setup_emoji_overlay()
    window, label = c.emoji_overlay, c.emoji_label
    c.show_swipe_emoji("👉", 600)
    c.show_swipe_emoji("👈", 50)  # ignored: no text, no timer of its own
    assert label.cget("text") == "👉"
    fs.pump(c, 0.3)
    assert label.cget("text") == "👉" and c.emoji_visible
    # An ignored show_swipe_right still sets its 1000 ms withdraw.
    c.show_swipe_right()
    assert label.cget("text") == "👉"
    fs.pump(c, until=lambda: not c.emoji_visible)
    assert window.state() == "normal"
    fs.pump(c, until=lambda: window.state() == "withdrawn")
    # Mapped again by the next show; hide_swipe_emoji withdraws only,
    # hide_emoji clears only.
    c.show_swipe_emoji("👈", 5000)
    fs.pump(c, until=window.winfo_ismapped)
    c.hide_swipe_emoji()
    assert window.state() == "withdrawn" and c.emoji_visible and label.cget("text") == "👈"
    c.hide_emoji()
    assert not c.emoji_visible and label.cget("text") == "" and label.cget("bg") == "yellow"
    assert fs.x11().focus() == focused


def test_picture_overlay(controller, picture, focused):
    c = controller
    sw, sh = screen(c)
    c.show_emoji_middle(picture, 300)
    window = c.emoji_overlay
    assert c.emoji_visible
    assert window.wm_geometry() == f"200x200+{(sw - 200) // 2}+{(sh - 200) // 2}"
    assert window.master is c.taskbar and window.overrideredirect()
    # Asked again at once (the pump below may outlast the 300 ms on a loaded machine).
    c.show_emoji_middle(picture, 300, 45)  # ignored while up
    assert window.wm_geometry().startswith("200x200")
    fs.pump(c, until=window.winfo_ismapped)
    fs.screenshot("picture-overlay")
    assert fs.x11().focus() == focused  # the overlay took no focus
    fs.pump(c, until=lambda: not c.emoji_visible)
    assert window.state() == "withdrawn"

    # Rotation: 0 and 0.0 keep the square, 90 too, 45 enlarges it, centred.
    for rotation in (0, 0.0, 90, 45):
        c._create_emoji_overlay(picture, 50, rotation, 200)
        w, h = Image.new("RGBA", (200, 200)).rotate(rotation, expand=True).size
        assert window.wm_geometry() == f"{w}x{h}+{(sw - w) // 2}+{(sh - h) // 2}"
        fs.pump(c, until=lambda: not c.emoji_visible)
    assert c.emoji_overlay is window  # reused, not rebuilt


def test_picture_that_cannot_be_read(controller, tmp_path, capfd):
    c = controller
    c.show_emoji_middle(str(tmp_path / "missing.png"), 100)
    out = capfd.readouterr().out
    assert out.startswith("Failed to load emoji image: ")
    assert "missing.png" in out
    assert not c.emoji_visible
    with pytest.raises(AttributeError):
        c.emoji_overlay
    # No hide timer was armed: a later overlay stays for its own time.
    c._create_text_emoji_overlay("👉", 5000, 60)
    fs.pump(c, 0.4)
    assert c.emoji_visible and c.emoji_overlay.winfo_ismapped()


def test_text_overlay_posted_from_another_thread(controller, focused):
    c = controller
    sw, sh = screen(c)
    worker = threading.Thread(target=lambda: (c.show_emoji_middle_text_safe("👉", 300),
                                              c.show_emoji_middle_text_safe("👈", 300)))
    worker.start()
    worker.join()
    assert not hasattr(c, "emoji_overlay")  # nothing before the pump
    fs.pump(c, until=lambda: hasattr(c, "emoji_overlay"))
    window = c.emoji_overlay
    assert window.wm_geometry() == f"120x120+{(sw - 120) // 2}+{(sh - 120) // 2}"
    assert c.emoji_overlay_label.cget("text") == "👉"  # the second request was ignored
    fs.pump(c, until=window.winfo_ismapped)
    fs.screenshot("text-overlay")
    assert fs.x11().focus() == focused
    fs.pump(c, until=lambda: not c.emoji_visible)
    assert window.state() == "withdrawn"
    c.show_emoji_middle_text_safe("👈", 100, 40)
    fs.pump(c, until=lambda: c.emoji_visible)
    assert window.wm_geometry().startswith("60x60")
    assert c.emoji_overlay_label.cget("text") == "👈"
    fs.pump(c, until=lambda: not c.emoji_visible)


def test_overlays_share_one_label(controller, picture):
    c = controller
    c.show_emoji_middle_safe(picture, 50)
    fs.pump(c, until=lambda: c.emoji_visible)
    label = c.emoji_overlay_label
    assert label.cget("image") and label.image is not None
    fs.pump(c, until=lambda: not c.emoji_visible)
    c._create_text_emoji_overlay("👉", 50, 60)
    assert label.cget("text") == "👉" and label.cget("image")  # the image stays set
    fs.pump(c, until=lambda: not c.emoji_visible)
    # The swipe-emoji operations use the same label on this window.
    c.show_swipe_emoji("👈", 50)
    assert c.emoji_label is label and label.cget("text") == "👈"
    fs.pump(c, until=lambda: not c.emoji_visible)


def test_overlay_rebuilt_after_its_window_is_gone(controller):
    c = controller
    c._hide_emoji_overlay()  # no window: only the flag
    assert not c.emoji_visible
    c._create_text_emoji_overlay("👉", 50, 60)
    first = c.emoji_overlay
    fs.pump(c, until=lambda: not c.emoji_visible)
    first.destroy()
    c._create_text_emoji_overlay("👈", 50, 60)
    assert c.emoji_overlay is not first and c.emoji_overlay.winfo_exists()
    fs.pump(c, until=lambda: not c.emoji_visible)


def test_the_end_of_run_leaves_nothing_on_screen(controller):
    c = controller
    c.setup_emoji_overlay()

    def scenario():
        c.show_swipe("👈", 10000)
        yield c.swipe_overlay.winfo_ismapped

    fs.during_run(c, scenario)
    assert c.swipe_overlay.state() == "withdrawn"
    assert c.emoji_overlay.state() == "withdrawn"
    assert not c.taskbar.winfo_exists()
