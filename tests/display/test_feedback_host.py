"""What only a bare owner of the feedback windows can show (the controller
always builds its rail in its constructor and reads the button through its
own platform object): the feedback before the rail is built, Rail port calls
from a thread that holds no GIL, and the stop poll through the osbackend
module's own Python function."""

import gc
import threading
import time
import tkinter

import pytest

import feedback_support as fs
from feedback_support import root  # noqa: F401 (fixture)
from feedback_support import IDLE

import feedback_host  # noqa: E402
import osbackend  # noqa: E402


@pytest.fixture
def host(root):
    h = feedback_host.FeedbackHost(root)
    deadline = time.monotonic() + 5
    while not h.taskbar.winfo_ismapped() and time.monotonic() < deadline:
        h.rail_pump()
        time.sleep(0.01)
    yield h
    if not h.closed:
        h.rail_close()


def test_before_the_rail_is_built(root, monkeypatch):
    def refuse():
        raise RuntimeError("the platform must not be asked")

    monkeypatch.setattr(osbackend, "mouse_left_pressed", refuse)
    h = feedback_host.FeedbackHost(root, build=False)
    with pytest.raises(AttributeError, match="'taskbar'"):
        h.taskbar
    with pytest.raises(AttributeError, match="taskbar_canvas"):
        h.set_taskbar_active(True)
    h.set_taskbar_emoji("✋")  # no slots yet: nothing to write, no error
    h.poll_stop_button()  # no rail: returns before asking the platform
    h.show_emoji_simple_safe()  # no swipe_label: posts nothing
    assert h.pending_timers == 0
    h.rail_pump()  # nothing to pump
    h.rail_close()


def test_rail_calls_from_a_thread_without_the_gil_wait_for_the_pump(host):
    h = host
    h.set_emoji_from_thread("🚫", "hand")
    assert h.taskbar_hand_label.cget("text") == ""
    h.rail_pump()
    assert h.taskbar_hand_label.cget("text") == "🚫"
    assert h.taskbar_canvas.cget("bg") == IDLE
    with pytest.raises(ValueError, match="position must be 'hand' or 'swipe'"):
        h.set_emoji_from_thread("✋", "top")  # refused in the calling thread
    assert h.pending_timers == 0
    with pytest.raises(ValueError, match="position must be 'hand' or 'swipe'"):
        h.rail_set_emoji("✋", "top")


def test_poll_through_the_platform_modules_function(host, monkeypatch):
    """The module's answer is read three ways: None unknown, falsy up, any
    other value down."""
    h = host
    h.rail_created_at = time.time() - 10
    x, y = fs.button_centre(h)
    fs.x11().move(x - 20, y)
    h.rail_pump()
    monkeypatch.setattr(osbackend, "mouse_left_pressed", lambda: True)
    h.poll_stop_button()
    assert h.stop_press_origin == (x - 20, y)
    monkeypatch.setattr(osbackend, "mouse_left_pressed", lambda: None)
    h.poll_stop_button()  # unknown state changes nothing
    assert h.stop_press_origin == (x - 20, y) and h.stop_click_armed
    monkeypatch.setattr(osbackend, "mouse_left_pressed", lambda: 0)
    h.poll_stop_button()
    assert h.stop_press_origin is None and h.stop_click_armed
    fs.x11().move(x, y)
    monkeypatch.setattr(osbackend, "mouse_left_pressed", lambda: "down")
    h.poll_stop_button()
    assert h.stop_requested and not h.stop_click_armed

    def broken():
        raise RuntimeError("platform layer failed")

    h.stop_requested = False
    monkeypatch.setattr(osbackend, "mouse_left_pressed", broken)
    with pytest.raises(RuntimeError, match="platform layer failed"):
        h.poll_stop_button()


def test_close_cancels_the_legacy_refresh_and_ends_the_pump(host):
    h = host
    h.update_taskbar()
    assert h.pending_timers == 1 and h.after_id is not None
    h.rail_close()
    assert h.pending_timers == 0 and h.after_id is None
    assert h.closed and not h.taskbar.winfo_exists()
    h.rail_pump()  # a closed rail pumps nothing


def built(h):
    deadline = time.monotonic() + 5
    while not h.taskbar.winfo_ismapped() and time.monotonic() < deadline:
        h.rail_pump()
        time.sleep(0.01)
    return h


def test_rails_without_a_root_share_ours_until_the_last_one_closes():
    """However the others end (closed, dropped, or handed our root back as
    theirs), the last rail standing still works, and its close leaves
    nothing on the screen."""
    assert tkinter._default_root is None
    first, second = built(feedback_host.FeedbackHost()), built(feedback_host.FeedbackHost())
    default = tkinter._default_root
    handed_back = built(feedback_host.FeedbackHost(default))
    last = built(feedback_host.FeedbackHost())
    rails = [h.taskbar for h in (first, second, handed_back, last)]
    assert all(rail.master is default for rail in rails)
    windows = [default.winfo_id()] + [rail.winfo_id() for rail in rails]
    del rails
    assert fs.x_windows_exist(windows) == windows
    first.rail_close()
    del second
    gc.collect()
    handed_back.rail_close()
    assert tkinter._default_root is default and default.state() == "withdrawn"
    last.rail_set_emoji("✋", "hand")
    last.set_emoji_from_thread("⏳", "swipe")
    last.set_taskbar_active(True)
    last.rail_pump()
    assert (last.taskbar_hand_label.cget("text"), last.taskbar_swipe_label.cget("text"),
            last.taskbar_canvas.cget("bg")) == ("✋", "⏳", fs.ACTIVE)
    last.rail_close()
    assert tkinter._default_root is None and fs.x_windows_exist(windows) == []


def test_a_default_root_the_host_made_is_never_destroyed():
    r = tkinter.Tk()  # tkinter's default root, not handed to the rails
    try:
        a, b = feedback_host.FeedbackHost(), feedback_host.FeedbackHost()
        assert a.taskbar.master is r and b.taskbar.master is r
        a.rail_close()
        b.rail_close()
        assert tkinter._default_root is r and r.winfo_exists() and r.state() == "normal"
    finally:
        r.destroy()


def test_a_rail_on_another_thread_makes_a_root_of_its_own():
    """A Tk interpreter serves only the thread that made it: a rail built on
    another thread does not go under ours, and its end leaves ours alone."""
    main = built(feedback_host.FeedbackHost())
    default = tkinter._default_root
    seen = {}

    def worker():
        h = built(feedback_host.FeedbackHost())
        own = h.taskbar.master
        seen["own root"] = own is not default and own.state() == "withdrawn"
        seen["default root"] = tkinter._default_root is default
        h.rail_set_emoji("✊", "swipe")
        h.rail_pump()
        seen["slot"] = h.taskbar_swipe_label.cget("text")
        window = own.winfo_id()
        h.rail_close()
        seen["left on screen"] = fs.x_windows_exist([window])
        del h, own
        gc.collect()  # the worker's Tk objects go on the worker's thread

    gc.collect()  # Tk objects of this thread are not left for the worker's collection
    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert seen == {"own root": True, "default root": True, "slot": "✊", "left on screen": []}
    assert tkinter._default_root is default and default.winfo_exists()
    main.rail_set_emoji("✋", "hand")
    main.rail_pump()
    assert main.taskbar_hand_label.cget("text") == "✋"
    main.rail_close()
    assert tkinter._default_root is None
