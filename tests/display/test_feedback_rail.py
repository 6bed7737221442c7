"""The side rail and its stop button on a real X server."""

import ctypes
import subprocess
import sys
import threading
import time
import tkinter

import pytest

import feedback_support as fs

osbackend = fs.ensure_osbackend()
import feedback_host  # noqa: E402

IDLE, ACTIVE = "#D64541", "#35C8E8"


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


def button_centre(h):
    return h.taskbar.winfo_rootx() + 22, h.taskbar.winfo_rooty() + 216 - 34


def test_rail_at_the_right_edge_with_both_slots(host, caplog):
    h = host
    sw, sh = h.taskbar.winfo_screenwidth(), h.taskbar.winfo_screenheight()
    assert h.rail_screen_width() == sw
    assert h.taskbar.wm_geometry() == f"44x216+{sw - 58}+{(sh - 216) // 2}"
    assert h.taskbar.title() == "Corvanti"
    assert h.taskbar.wm_attributes("-topmost") == 1
    assert h.taskbar.master is h.root
    # On screen, at the right edge (a window manager may add its border).
    x = h.taskbar.winfo_rootx()
    assert sw - 58 <= x <= sw - 44
    assert h.taskbar.winfo_ismapped()
    canvas = h.taskbar_canvas
    assert (canvas.winfo_width(), canvas.winfo_height()) == (44, 216)
    assert canvas.cget("bg") == IDLE
    hand, swipe = h.taskbar_hand_label, h.taskbar_swipe_label
    for label in (hand, swipe):
        assert label.winfo_ismapped()
        assert label.cget("text") == ""
        assert label.cget("bg") == IDLE
        centre = label.winfo_x() + label.winfo_width() / 2
        assert abs(centre - 22) <= 1
    assert (hand.winfo_y(), swipe.winfo_y()) == (18, 84)
    assert canvas.coords(h.stop_button_face) == [9.0, 169.0, 35.0, 195.0]
    assert canvas.coords(h.stop_button_glyph) == [18.0, 178.0, 26.0, 186.0]
    assert canvas.itemcget(h.stop_button_face, "fill") == "#FFFFFF"
    assert canvas.itemcget(h.stop_button_glyph, "fill") == "#C0392B"
    assert set(canvas.find_withtag("stopbtn")) == {h.stop_button_face, h.stop_button_glyph}
    assert "Side rail pinned" in [r.getMessage() for r in caplog.get_records("setup")]
    assert h.rail_created_at == pytest.approx(time.time(), abs=30)
    fs.screenshot("rail-idle")


def test_emoji_and_colour_follow_the_frame_pipeline(host):
    h = host
    h.rail_set_emoji("✋", "hand")
    h.rail_set_emoji("🔍", "swipe")
    h.rail_set_active(True)
    labels = (h.taskbar_canvas, h.taskbar_hand_label, h.taskbar_swipe_label)
    assert [w.cget("bg") for w in labels] == [ACTIVE] * 3
    assert h.taskbar_hand_label.cget("text") == "✋"
    assert h.taskbar_swipe_label.cget("text") == "🔍"
    fs.pump(h, 0.1)
    fs.screenshot("rail-active")
    h.rail_set_emoji("🚫", "hand")
    h.rail_set_emoji("", "swipe")
    h.rail_set_active(False)
    assert [w.cget("bg") for w in labels] == [IDLE] * 3
    assert (h.taskbar_hand_label.cget("text"), h.taskbar_swipe_label.cget("text")) == ("🚫", "")
    # The face takes any truth value; the slot defaults to "hand".
    for value, colour in ((1, ACTIVE), (0, IDLE), ([1], ACTIVE), (None, IDLE)):
        h.set_taskbar_active(value)
        assert h.taskbar_canvas.cget("bg") == colour
    h.set_taskbar_emoji("✋")
    assert h.taskbar_hand_label.cget("text") == "✋"
    # A host that writes the label itself is not overridden by a stale cache.
    h.taskbar_hand_label.configure(text="x")
    h.set_taskbar_emoji("✋")
    assert h.taskbar_hand_label.cget("text") == "✋"


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("✋", "top"), ValueError, "position must be 'hand' or 'swipe'"),
        ((None, "hand"), TypeError, None),
        ((b"x", "hand"), TypeError, None),
        (("✋", None), TypeError, None),
        ((3,), TypeError, None),
    ],
)
def test_set_taskbar_emoji_refuses_bad_arguments(host, args, error, message):
    with pytest.raises(error) as caught:
        host.set_taskbar_emoji(*args)
    if message:
        assert str(caught.value) == message
    assert host.taskbar_hand_label.cget("text") == ""
    assert host.taskbar_swipe_label.cget("text") == ""
    with pytest.raises(ValueError):
        host.rail_set_emoji("✋", "top")


def test_timers_fire_only_in_the_pump(host):
    fired = []
    host.rail_after(0, lambda: fired.append("now"))
    host.rail_after(150, lambda: fired.append("later"))
    time.sleep(0.2)
    assert fired == []
    host.rail_pump()
    assert fired == ["now", "later"]


def test_calls_from_other_threads_wait_for_the_pump(host):
    h = host
    h.set_emoji_from_thread("🚫", "hand")
    worker = threading.Thread(target=lambda: (h.set_taskbar_active(True),
                                              h.set_taskbar_emoji("⏳", "swipe")))
    worker.start()
    worker.join()
    assert h.taskbar_hand_label.cget("text") == ""
    assert h.taskbar_canvas.cget("bg") == IDLE
    h.rail_pump()
    assert h.taskbar_hand_label.cget("text") == "🚫"
    assert h.taskbar_swipe_label.cget("text") == "⏳"
    assert h.taskbar_canvas.cget("bg") == ACTIVE
    # Validation still happens in the caller's thread.
    errors = []

    def bad():
        try:
            h.set_taskbar_emoji("✋", "top")
        except ValueError as e:
            errors.append(str(e))

    worker = threading.Thread(target=bad)
    worker.start()
    worker.join()
    assert errors == ["position must be 'hand' or 'swipe'"]


def click_later(h, delay=0.3):
    x, y = button_centre(h)

    def click():
        time.sleep(delay)
        fs.x11().move(x, y)
        fs.x11().button(True)
        time.sleep(0.05)
        fs.x11().button(False)

    t = threading.Thread(target=click)
    t.start()
    return t


def stop_lines(caplog):
    return [r.getMessage() for r in caplog.records
            if r.getMessage() in ("Stop requested from the side rail", "Stopping: rail stop button")]


def test_a_click_on_the_stop_button_ends_run(host, caplog):
    h = host
    # Within the grace period the poll looks at nothing: only the click
    # binding can stop the loop here.
    clicker = click_later(h)
    assert h.run(10) == "stopped"
    clicker.join()
    assert h.stop_requested
    assert stop_lines(caplog) == ["Stop requested from the side rail", "Stopping: rail stop button"]
    assert h.closed
    assert not h.taskbar.winfo_exists()


class PointerGrab:
    """Another client grabs the pointer, so the rail never receives the
    press: the window system's view of a rail that is not the key window."""

    def __enter__(self):
        x = fs.x11()
        x.x11.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        x.x11.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        status = x.x11.XGrabPointer(x.dpy, x.root, 0, 0x4 | 0x8, 1, 1, 0, 0, 0)
        assert status == 0
        x.x11.XSync(x.dpy, 0)
        return self

    def __exit__(self, *exc):
        x = fs.x11()
        x.x11.XUngrabPointer(x.dpy, 0)
        x.x11.XSync(x.dpy, 0)


def test_the_global_poll_ends_run_when_the_rail_gets_no_click(host, caplog):
    h = host
    x, y = button_centre(h)
    with PointerGrab():
        fs.x11().move(x, y)
        fs.x11().button(True)
        try:
            # Grace period: nothing, even while the button is held.
            h.poll_stop_button()
            fs.pump(h, 0.1)
            assert not h.stop_requested
            assert h.stop_click_armed and h.stop_press_origin is None
            # Held past the end of the grace period: the first poll fires.
            h.rail_created_at = time.time() - 3.0
            assert h.run(10) == "stopped"
        finally:
            fs.x11().button(False)
    assert stop_lines(caplog) == ["Stop requested from the side rail", "Stopping: rail stop button"]
    assert h.closed


def test_poll_ignores_a_press_away_from_the_button(host, monkeypatch):
    h = host
    h.rail_created_at = time.time() - 10
    x, y = button_centre(h)
    monkeypatch.setattr(osbackend, "mouse_left_pressed", lambda: True)
    fs.x11().move(x - 20, y)
    fs.pump(h, 0.05)
    h.poll_stop_button()
    assert h.stop_press_origin == (x - 20, y)
    fs.x11().move(x, y)  # dragged onto the disc: still not a stop
    fs.pump(h, 0.05)
    h.poll_stop_button()
    assert not h.stop_requested
    monkeypatch.setattr(osbackend, "mouse_left_pressed", lambda: None)
    h.poll_stop_button()  # unknown state changes nothing
    assert h.stop_press_origin == (x - 20, y)
    monkeypatch.setattr(osbackend, "mouse_left_pressed", lambda: False)
    h.poll_stop_button()
    assert h.stop_press_origin is None and h.stop_click_armed
    monkeypatch.setattr(osbackend, "mouse_left_pressed", lambda: 1)
    h.poll_stop_button()
    assert h.stop_requested and not h.stop_click_armed


def test_request_stop_greys_the_face_and_logs_each_time(host, caplog):
    h = host
    h.request_stop()
    h.request_stop()
    assert h.taskbar_canvas.itemcget(h.stop_button_face, "fill") == "#8C8C8C"
    assert stop_lines(caplog) == ["Stop requested from the side rail"] * 2
    assert h.rail_stop_pressed()
    fs.pump(h, 0.05)
    fs.screenshot("rail-stopped")


def test_pin_failure_and_errors(root, caplog, monkeypatch):
    monkeypatch.setattr(osbackend, "pin_window", lambda w: 0)
    h = feedback_host.FeedbackHost(root)
    assert "Side rail pinned" not in [r.getMessage() for r in caplog.records]
    fs.pump(h, 0.1)
    assert h.taskbar.winfo_ismapped() and h.taskbar.wm_attributes("-topmost") == 1
    h.rail_close()

    def broken(w):
        raise RuntimeError("no window manager")

    monkeypatch.setattr(osbackend, "pin_window", broken)
    with pytest.raises(RuntimeError, match="no window manager"):
        feedback_host.FeedbackHost(root)
    # Nothing half built is left on screen.
    rails = [w for w in root.winfo_children()
             if isinstance(w, tkinter.Toplevel) and w.winfo_exists() and w.title() == "Corvanti"]
    assert rails == []

    monkeypatch.setattr(osbackend, "mouse_left_pressed", broken)
    h = feedback_host.FeedbackHost(root, build=False)
    with pytest.raises(AttributeError, match="taskbar_canvas"):
        h.set_taskbar_active(True)
    with pytest.raises(AttributeError, match="'taskbar'"):
        h.taskbar
    h.set_taskbar_emoji("✋")  # no slots yet: nothing to write, no error
    h.poll_stop_button()  # no rail: returns before asking the platform


def test_default_root_is_made_and_kept_withdrawn():
    assert tkinter._default_root is None
    h = feedback_host.FeedbackHost()
    try:
        default = tkinter._default_root
        assert default is not None
        assert h.taskbar.master is default
        fs.pump(h, 0.1)
        assert default.state() == "withdrawn"
        assert not default.winfo_ismapped()
        assert h.taskbar.winfo_ismapped()
    finally:
        h.rail_close()
    assert tkinter._default_root is None


def test_a_hosts_root_is_left_as_it_is():
    r = tkinter.Tk()
    try:
        h = feedback_host.FeedbackHost(r)
        fs.pump(h, 0.1)
        assert r.state() == "normal"
        h.rail_close()
        assert r.winfo_exists() and not h.taskbar.winfo_exists()
        h.rail_pump()  # a closed rail pumps nothing
    finally:
        r.destroy()


def test_legacy_indicators(host):
    h = host
    canvas = h.taskbar_canvas
    state = lambda item: canvas.itemcget(item, "state")  # noqa: E731
    assert state(h.st3_indicator) == state(h.st3_red_indicator) == "hidden"
    h.update_taskbar()  # never activated: nothing changes, one timer pending
    first = h.after_id
    assert first is not None and h.pending_timers == 1
    fs.pump(h, 0.25)
    assert h.pending_timers == 1 and h.after_id != first
    h.controller_active = True
    fs.pump(h, until=lambda: h.st3_active)
    assert state(h.st3_indicator) == "normal"
    h.controller_active, h.was_deactivated = False, True
    fs.pump(h, until=lambda: h.st3_red_active)
    assert state(h.st3_indicator) == "hidden" and state(h.st3_red_indicator) == "normal"
    assert h.mode_label.cget("text") == "Mode 1:\nFwd LTR\nBack RTL"
    fs.pump(h, 0.05)
    fs.screenshot("rail-legacy-red")
    h.controller_active = True
    fs.pump(h, until=lambda: not h.st3_red_active)
    assert h.mode_label.cget("text") == ""
    h.stop_event = True
    fs.pump(h, 0.3)
    assert h.pending_timers == 0
    h.set_red_taskbar_active("yes")
    h.set_red_taskbar_active(True)
    assert h.st3_red_active and state(h.st3_red_indicator) == "normal"
    h.set_red_taskbar_active(0)
    assert state(h.st3_red_indicator) == "hidden"


def test_a_dropped_rail_takes_its_windows_along(root):
    h = feedback_host.FeedbackHost(root)
    fs.pump(h, 0.1)
    rail, overlay = h.taskbar, h.swipe_overlay
    del h
    import gc
    gc.collect()
    assert not rail.winfo_exists()
    assert overlay.state() == "withdrawn"


def test_close_cancels_the_legacy_refresh(host):
    h = host
    h.update_taskbar()
    assert h.pending_timers == 1
    h.rail_close()
    assert h.pending_timers == 0
    assert h.closed


def test_the_window_managers_close_button_stops_cleanly(host, caplog):
    h = host
    h.taskbar.tk.call(h.taskbar.protocol("WM_DELETE_WINDOW"))
    assert h.stop_requested and h.taskbar.winfo_exists()
    assert h.run(5) == "stopped"
    assert stop_lines(caplog) == ["Stop requested from the side rail", "Stopping: rail stop button"]


FRONT_APP = """
import tkinter
r = tkinter.Tk()
r.title("front")
r.geometry("200x100+40+40")
e = tkinter.Entry(r)
e.pack()
r.after(200, lambda: (r.focus_force(), e.focus_set()))
r.after(20000, r.destroy)
r.mainloop()
"""


def test_the_rail_leaves_the_focus_with_the_application_in_front(root):
    front = subprocess.Popen([sys.executable, "-c", FRONT_APP])
    try:
        deadline = time.monotonic() + 10
        while fs.x11().focus() in (0, 1) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        before = fs.x11().focus()
        assert before not in (0, 1)
        h = feedback_host.FeedbackHost(root)
        try:
            fs.pump(h, 0.5)
            assert h.taskbar.winfo_ismapped()
            assert fs.x11().focus() == before
            h.setup_emoji_overlay()
            h.show_swipe("👈", 200)
            h.show_emoji_middle_text_safe("👉", 200)
            fs.pump(h, 0.5)
            assert fs.x11().focus() == before
        finally:
            h.rail_close()
    finally:
        front.kill()
        front.wait()


