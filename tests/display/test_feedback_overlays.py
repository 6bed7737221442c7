"""The swipe overlay, the emoji overlay window and the picture and text
overlays on a real X server: shown, hidden on their timers, never focused."""

import threading
import time
import tkinter

import pytest

import feedback_support as fs

fs.ensure_osbackend()
import feedback_host  # noqa: E402
from PIL import Image, ImageDraw  # noqa: E402


@pytest.fixture
def root():
    r = tkinter.Tk()
    r.withdraw()
    yield r
    try:
        r.destroy()
    except tkinter.TclError:
        pass


@pytest.fixture
def host(root):
    h = feedback_host.FeedbackHost(root)
    fs.pump(h, 0.2)
    yield h
    if not h.closed:
        h.rail_close()


@pytest.fixture
def picture(tmp_path):
    path = tmp_path / "pointing.png"
    img = Image.new("RGBA", (64, 48), (0, 0, 0, 0))
    ImageDraw.Draw(img).ellipse((4, 4, 60, 44), fill=(240, 120, 20, 255))
    img.save(path)
    return str(path)


def screen(h):
    return h.taskbar.winfo_screenwidth(), h.taskbar.winfo_screenheight()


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


def test_swipe_overlay_shows_and_hides_on_its_timer(host):
    h = host
    sw, sh = screen(h)
    overlay, label = h.swipe_overlay, h.swipe_label
    fs.pump(h, 0.05)
    assert overlay.state() == "withdrawn" and not overlay.winfo_ismapped()
    assert overlay.overrideredirect()
    assert (label.cget("fg"), label.cget("bg"), label.cget("text")) == ("white", "black", "")
    h.show_swipe()
    assert (label.cget("text"), label.cget("fg"), label.cget("bg")) == ("👈", "black", "orange")
    assert h.swipe_visible and h.pending_timers == 1
    fs.pump(h, until=overlay.winfo_ismapped)
    assert overlay.wm_geometry() == f"400x100+{int((sw - 400) / 2)}+{int((sh - 100) / 2)}"
    assert (overlay.winfo_rootx(), overlay.winfo_rooty()) == (int((sw - 400) / 2),
                                                               int((sh - 100) / 2))
    fs.screenshot("swipe-overlay")
    h.show_swipe("👉", 50)  # ignored while shown: no text, no timer
    assert label.cget("text") == "👈" and h.pending_timers == 1
    fs.pump(h, until=lambda: not h.swipe_visible)
    assert label.cget("text") == "" and label.cget("bg") == "orange"
    fs.pump(h, 0.05)
    assert overlay.state() == "withdrawn"
    # Shown again when asked.
    h.show_swipe("👉", 100)
    fs.pump(h, until=overlay.winfo_ismapped)
    assert label.cget("text") == "👉"
    fs.pump(h, until=lambda: not h.swipe_visible)


def test_hide_swipe_without_a_show(host):
    h = host
    h.hide_swipe()
    assert h.swipe_label.cget("text") == "" and not h.swipe_visible
    assert (h.swipe_label.cget("fg"), h.swipe_label.cget("bg")) == ("white", "black")


def test_show_emoji_simple_safe_goes_to_the_swipe_overlay(host):
    h = host
    h.show_emoji_simple_safe("👉", 100)
    assert h.swipe_label.cget("text") == ""  # posted: waits for the pump
    h.rail_pump()
    assert h.swipe_label.cget("text") == "👉" and h.swipe_visible
    fs.pump(h, until=lambda: not h.swipe_visible)
    bare = feedback_host.FeedbackHost(h.root, build=False)
    bare.show_emoji_simple_safe()  # no swipe_label: posts nothing
    assert bare.pending_timers == 0


def test_emoji_overlay_window_sequence(host, focused):
    h = host
    with pytest.raises(AttributeError, match="emoji_label"):
        h.show_swipe_emoji()
    h.setup_emoji_overlay()
    sw, sh = screen(h)
    window = h.emoji_overlay
    assert h.emoji_label is h.emoji_overlay_label
    fs.pump(h, until=window.winfo_ismapped)
    assert window.wm_geometry() == f"300x300+{int((sw - 300) / 2)}+{int((sh - 300) / 2)}"
    fs.pump(h, until=window.winfo_ismapped)
    label = h.emoji_label
    assert (label.cget("bg"), label.cget("text")) == ("white", "")
    start = time.monotonic()
    h.show_swipe_left()
    assert (label.cget("text"), label.cget("fg"), label.cget("bg")) == ("👈", "black", "yellow")
    assert h.emoji_visible
    fs.pump(h, 0.1)
    fs.screenshot("emoji-overlay-left")
    fs.pump(h, until=lambda: window.state() == "withdrawn")
    assert h.emoji_visible  # the withdraw comes first, the clearing later
    fs.pump(h, until=lambda: not h.emoji_visible)
    assert time.monotonic() - start >= 2.0
    assert label.cget("text") == "" and label.cget("bg") == "yellow"
    # Withdrawn by the last swipe, mapped again by the next one.
    h.show_swipe_emoji("👉", 100)
    fs.pump(h, until=window.winfo_ismapped)
    assert label.cget("text") == "👉"
    fs.pump(h, until=lambda: not h.emoji_visible)
    assert fs.x11().focus() == focused


def test_emoji_overlay_ignores_requests_while_up(host):
    h = host
    h.setup_emoji_overlay()
    h.show_swipe_emoji("👉", 100)
    before = h.pending_timers
    h.show_swipe_emoji("👈", 100)
    assert h.emoji_label.cget("text") == "👉" and h.pending_timers == before
    h.show_swipe_right()  # ignored show, but its withdraw timer is still set
    assert h.pending_timers == before + 1
    h.hide_swipe_emoji()
    assert h.emoji_overlay.state() == "withdrawn" and h.emoji_visible
    h.hide_emoji()
    assert not h.emoji_visible and h.emoji_overlay.state() == "withdrawn"


def test_picture_overlay(host, picture, focused):
    h = host
    sw, sh = screen(h)
    h.show_emoji_middle(picture, 300)
    window = h.emoji_overlay
    assert h.emoji_visible
    assert window.wm_geometry() == f"200x200+{(sw - 200) // 2}+{(sh - 200) // 2}"
    assert window.master is h.taskbar and window.overrideredirect()
    fs.pump(h, until=window.winfo_ismapped)
    fs.screenshot("picture-overlay")
    assert fs.x11().focus() == focused  # the overlay took no focus
    h.show_emoji_middle(picture, 300, 45)  # ignored while up
    assert window.wm_geometry().startswith("200x200")
    fs.pump(h, until=lambda: not h.emoji_visible)
    assert window.state() == "withdrawn"

    # Rotation: 0 and 0.0 keep the square, 90 too, 45 enlarges it, centred.
    for rotation in (0.0, 90, 45):
        h._create_emoji_overlay(picture, 50, rotation, 200)
        w, hh = Image.new("RGBA", (200, 200)).rotate(rotation, expand=True).size
        assert window.wm_geometry() == f"{w}x{hh}+{(sw - w) // 2}+{(sh - hh) // 2}"
        fs.pump(h, until=lambda: not h.emoji_visible)
    assert h.emoji_overlay is window  # reused, not rebuilt


def test_picture_that_cannot_be_read(host, tmp_path, capfd):
    h = host
    h.show_emoji_middle(str(tmp_path / "missing.png"))
    out = capfd.readouterr().out
    assert out.startswith("Failed to load emoji image: ")
    assert "missing.png" in out
    assert not h.emoji_visible and h.pending_timers == 0
    with pytest.raises(AttributeError):
        h.emoji_overlay


def test_text_overlay_posted_from_another_thread(host, focused):
    h = host
    sw, sh = screen(h)
    worker = threading.Thread(target=lambda: (h.show_emoji_middle_text_safe("👉", 200),
                                              h.show_emoji_middle_text_safe("👈", 200)))
    worker.start()
    worker.join()
    with pytest.raises(AttributeError):
        h.emoji_overlay  # nothing before the pump
    h.rail_pump()
    window = h.emoji_overlay
    assert window.wm_geometry() == f"120x120+{(sw - 120) // 2}+{(sh - 120) // 2}"
    assert h.emoji_overlay_label.cget("text") == "👉"  # the second request was ignored
    fs.pump(h, until=window.winfo_ismapped)
    fs.screenshot("text-overlay")
    assert fs.x11().focus() == focused
    fs.pump(h, until=lambda: not h.emoji_visible)
    assert window.state() == "withdrawn"
    h.show_emoji_middle_text_safe("👈", 100, 40)
    h.rail_pump()
    assert window.wm_geometry().startswith("60x60")
    assert h.emoji_overlay_label.cget("text") == "👈"
    fs.pump(h, until=lambda: not h.emoji_visible)


def test_overlays_share_one_label(host, picture):
    h = host
    h.show_emoji_middle_safe(picture, 50)
    h.rail_pump()
    label = h.emoji_overlay_label
    assert label.cget("image") and label.image is not None
    fs.pump(h, until=lambda: not h.emoji_visible)
    h._create_text_emoji_overlay("👉", 50, 60)
    assert label.cget("text") == "👉" and label.cget("image")  # the image stays set
    fs.pump(h, until=lambda: not h.emoji_visible)
    # The swipe-emoji operations use the same label on this window.
    h.show_swipe_emoji("👈", 50)
    assert h.emoji_label is label and label.cget("text") == "👈"
    fs.pump(h, until=lambda: not h.emoji_visible)


def test_overlay_rebuilt_after_its_window_is_gone(host):
    h = host
    h._hide_emoji_overlay()  # no window: only the flag
    assert not h.emoji_visible
    h._create_text_emoji_overlay("👉", 50, 60)
    first = h.emoji_overlay
    fs.pump(h, until=lambda: not h.emoji_visible)
    first.destroy()
    h._create_text_emoji_overlay("👈", 50, 60)
    assert h.emoji_overlay is not first and h.emoji_overlay.winfo_exists()
    fs.pump(h, until=lambda: not h.emoji_visible)


def test_close_leaves_nothing_on_screen(host):
    h = host
    h.setup_emoji_overlay()
    h.show_swipe("👈", 10000)
    fs.pump(h, until=h.swipe_overlay.winfo_ismapped)
    h.rail_close()
    assert h.swipe_overlay.state() == "withdrawn"
    assert h.emoji_overlay.state() == "withdrawn"
    assert not h.taskbar.winfo_exists()
