"""The side rail and its stop button on the real controller, on a real X
server: HandGestureController builds them, its frame pipeline writes the
emoji slots and the armed colour, and its main loop ends on the stop button.
The camera is the recorded stand-in (GESTRIX_CAMERA_<id>)."""

import contextlib
import gc
import re
import subprocess
import sys
import threading
import time
import tkinter

import pytest

import feedback_support as fs
from feedback_support import camera, controller, root  # noqa: F401 (fixtures)
from feedback_support import ACTIVE, IDLE

import gestrix  # noqa: E402
import osbackend  # noqa: E402


def client_window(toplevel):
    """The X window that Tk hands to the window manager for a toplevel."""
    out = subprocess.run(["xwininfo", "-children", "-id", hex(toplevel.winfo_id())],
                         capture_output=True, text=True, check=True, timeout=10).stdout
    return int(re.search(r"Parent window id: (0x[0-9a-f]+)", out).group(1), 16)


def rail_windows(parent):
    return [w for w in parent.winfo_children()
            if isinstance(w, tkinter.Toplevel) and w.winfo_exists() and w.title() == "Corvanti"]


def test_the_constructor_builds_the_rail_at_the_right_edge(controller, root, caplog):
    c = controller
    sw, sh = c.taskbar.winfo_screenwidth(), c.taskbar.winfo_screenheight()
    assert c.taskbar.wm_geometry() == f"44x216+{sw - 58}+{(sh - 216) // 2}"
    assert c.taskbar.title() == "Corvanti"
    assert c.taskbar.wm_attributes("-topmost") == 1
    assert c.taskbar.master is root and c.root is root
    # On screen, at the right edge (a window manager may add its border).
    assert sw - 58 <= c.taskbar.winfo_rootx() <= sw - 44
    assert c.taskbar.winfo_ismapped()
    canvas = c.taskbar_canvas
    assert (canvas.winfo_width(), canvas.winfo_height()) == (44, 216)
    # Idle at start: the constructor leaves the rail disarmed.
    assert canvas.cget("bg") == IDLE and not c.controller_active
    hand, swipe = c.taskbar_hand_label, c.taskbar_swipe_label
    for label in (hand, swipe):
        assert label.winfo_ismapped()
        assert label.cget("text") == ""
        assert label.cget("bg") == IDLE
        assert abs(label.winfo_x() + label.winfo_width() / 2 - 22) <= 1
    assert (hand.winfo_y(), swipe.winfo_y()) == (18, 84)
    assert canvas.coords(c.stop_button_face) == [9.0, 169.0, 35.0, 195.0]
    assert canvas.coords(c.stop_button_glyph) == [18.0, 178.0, 26.0, 186.0]
    assert canvas.itemcget(c.stop_button_face, "fill") == "#FFFFFF"
    assert canvas.itemcget(c.stop_button_glyph, "fill") == "#C0392B"
    assert set(canvas.find_withtag("stopbtn")) == {c.stop_button_face, c.stop_button_glyph}
    # Pinned through the platform layer, as the constructor's rail step: the
    # window manager keeps it above, on every desktop, out of the taskbar.
    assert "Side rail pinned" in [r.getMessage() for r in caplog.get_records("setup")]
    client = client_window(c.taskbar)
    props = subprocess.run(["xprop", "-id", hex(client), "_NET_WM_STATE", "_NET_WM_DESKTOP"],
                           capture_output=True, text=True, timeout=10).stdout
    for state in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"):
        assert state in props, props
    assert "_NET_WM_DESKTOP(CARDINAL) = 4294967295" in props, props
    assert c.rail_created_at == pytest.approx(time.time(), abs=30)
    assert (c.stop_requested, c.stop_click_armed, c.stop_press_origin) == (False, True, None)
    assert (c.swipe_visible, c.emoji_visible, c.st3_active, c.st3_red_active) == (False,) * 4
    assert c.after_id is None
    # The swipe overlay is built withdrawn; the emoji overlay is not built.
    assert c.swipe_overlay.state() == "withdrawn"
    assert not hasattr(c, "emoji_overlay") and not hasattr(c, "emoji_label")
    fs.screenshot("rail-idle")


FEEDBACK_METHODS = (
    "setup_taskbar set_taskbar_emoji set_taskbar_active pin_rail_everywhere build_stop_button "
    "poll_stop_button request_stop setup_swipe_overlay show_swipe hide_swipe update_taskbar "
    "set_red_taskbar_active update_swipe_mode_label setup_emoji_overlay show_swipe_emoji "
    "hide_emoji hide_swipe_emoji show_swipe_left show_swipe_right show_emoji_middle "
    "show_emoji_middle_safe _create_emoji_overlay show_emoji_middle_text_safe "
    "_create_text_emoji_overlay hide_emoji_overlay _hide_emoji_overlay show_emoji_simple_safe "
    "_update_swipe_label").split()


def test_every_feedback_member_is_on_the_controller(controller, caplog):
    c = controller
    assert [m for m in FEEDBACK_METHODS if not callable(getattr(c, m, None))] == []
    assert (c.RAIL_WIDTH, c.RAIL_HEIGHT, c.RAIL_IDLE_BG, c.RAIL_ACTIVE_BG, c.RAIL_STOP_FACE,
            c.RAIL_STOP_GLYPH) == (44, 216, IDLE, ACTIVE, "#FFFFFF", "#C0392B")
    # The members no other test calls by name.
    caplog.clear()
    c.pin_rail_everywhere()
    assert [r.getMessage() for r in caplog.records] == ["Side rail pinned"]
    c._update_swipe_label("👉", 50)
    assert c.swipe_visible and c.swipe_label.cget("text") == "👉"
    fs.pump(c, until=lambda: not c.swipe_visible)
    c._create_text_emoji_overlay("👈", 5000, 60)
    c.hide_emoji_overlay()  # posted: the hide runs in the pump
    assert c.emoji_visible
    fs.pump(c, until=lambda: not c.emoji_visible)
    assert c.emoji_overlay.state() == "withdrawn"


@pytest.mark.skipif(not fs.models_built(), reason="the hand tracker's models are not built")
def test_emoji_and_colours_follow_the_frame_pipeline(tmp_path, monkeypatch, root):
    """Real frames through the real tracker: a held fist, then an empty
    scene, each long enough for a loaded machine (the camera keeps its
    timeline). The rail shows what the pipeline asks, frame by frame."""
    monkeypatch.setenv("GESTRIX_CAMERA_0", fs.image_sequence(
        tmp_path / "fist", [("fist__hagrid_fist.jpg", 4.0), (None, 10.0)]))
    c = gestrix.HandGestureController(root=root)
    rail = lambda: (c.taskbar_hand_label.cget("text"), c.taskbar_swipe_label.cget("text"),  # noqa: E731
                    c.taskbar_canvas.cget("bg"))
    seen = []
    shot = False
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not (c.was_deactivated and seen[-1] == ("🚫", "", IDLE)):
        if c.process_frame() is None:
            continue
        now = rail()
        # Both slot labels take the canvas's colour.
        assert c.taskbar_hand_label.cget("bg") == c.taskbar_swipe_label.cget("bg") == now[2]
        if not seen or seen[-1] != now:
            seen.append(now)
        if now[0] == "✋" and not c.controller_active and not c.was_deactivated:
            c.activate()  # armed as by the activation gesture
        if now == ("✋", "✊", ACTIVE) and not shot:
            c.taskbar.update()
            fs.screenshot("rail-armed-panning")
            shot = True
        if now[0] == "🚫" and c.controller_active and now[1] == "":
            c.deactivate()
    while seen and seen[0] == ("🚫", "", IDLE):
        seen.pop(0)  # the tracker may need a frame or two to find the hand
    assert seen == [
        ("✋", "", IDLE),      # right hand and its fingers seen, disarmed
        ("✋", "", ACTIVE),    # armed: the next frame turns the rail cyan
        ("✋", "✊", ACTIVE),   # the held fist engages the pan: status emoji
        ("🚫", "✊", ACTIVE),   # hand gone; the pan waits for its lost frames
        ("🚫", "", ACTIVE),    # pan released: the status slot is cleared
        ("🚫", "", IDLE),      # disarmed: red again
    ], seen


def test_the_face_writes_slots_and_colours(controller):
    c = controller
    labels = (c.taskbar_canvas, c.taskbar_hand_label, c.taskbar_swipe_label)
    # Any truth value; the slot defaults to "hand".
    for value, colour in ((True, ACTIVE), (0, IDLE), ([1], ACTIVE), (None, IDLE)):
        c.set_taskbar_active(value)
        assert [w.cget("bg") for w in labels] == [colour] * 3
    c.set_taskbar_emoji("✋")
    c.set_taskbar_emoji("🔍", "swipe")
    assert (c.taskbar_hand_label.cget("text"), c.taskbar_swipe_label.cget("text")) == ("✋", "🔍")
    c.set_taskbar_emoji("", position="swipe")
    assert c.taskbar_swipe_label.cget("text") == ""
    # A host that writes the label itself is not overridden by a stale cache.
    c.taskbar_hand_label.configure(text="x")
    c.set_taskbar_emoji("✋")
    assert c.taskbar_hand_label.cget("text") == "✋"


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
def test_set_taskbar_emoji_refuses_bad_arguments(controller, args, error, message):
    with pytest.raises(error) as caught:
        controller.set_taskbar_emoji(*args)
    if message:
        assert str(caught.value) == message
    assert controller.taskbar_hand_label.cget("text") == ""
    assert controller.taskbar_swipe_label.cget("text") == ""


def test_calls_from_other_threads_wait_for_the_pump(controller):
    c = controller
    worker = threading.Thread(target=lambda: (c.set_taskbar_emoji("🚫"),
                                              c.set_taskbar_active(True),
                                              c.set_taskbar_emoji("⏳", "swipe")))
    worker.start()
    worker.join()
    assert c.taskbar_hand_label.cget("text") == ""
    assert c.taskbar_canvas.cget("bg") == IDLE
    fs.pump(c, until=lambda: c.taskbar_canvas.cget("bg") == ACTIVE)
    assert c.taskbar_hand_label.cget("text") == "🚫"
    assert c.taskbar_swipe_label.cget("text") == "⏳"
    # Validation still happens in the caller's thread.
    errors = []

    def bad():
        try:
            c.set_taskbar_emoji("✋", "top")
        except ValueError as e:
            errors.append(str(e))

    worker = threading.Thread(target=bad)
    worker.start()
    worker.join()
    assert errors == ["position must be 'hand' or 'swipe'"]


def test_a_real_click_on_the_stop_button_ends_run(controller, caplog):
    """An XTest press and release on the disc while the main loop runs. It is
    within the poll's grace period, so only the click binding can stop."""
    c = controller
    x, y = fs.button_centre(c)

    def click():
        time.sleep(0.5)
        fs.x11().move(x, y)
        time.sleep(0.1)
        osbackend.mouse_down()
        time.sleep(0.05)
        osbackend.mouse_up()

    clicker = threading.Thread(target=click)
    clicker.start()
    started = time.monotonic()
    c.run()
    clicker.join()
    assert time.monotonic() - started < 15  # not the end of the camera's frames
    assert c.stop_requested
    assert c.stop_click_armed  # the poll never fired: the binding did
    assert fs.stop_lines(caplog) == ["Stop requested from the side rail",
                                     "Stopping: rail stop button"]
    assert not c.taskbar.winfo_exists()
    assert c.stop_event.is_set() and not c.capture_thread.is_alive()


def test_the_global_poll_ends_run_when_the_rail_gets_no_click(controller, caplog):
    """The button is held on the disc while another client has the pointer
    grabbed: the rail receives nothing, the loop's poll of the global button
    state sees the press."""
    c = controller
    x, y = fs.button_centre(c)
    with fs.PointerGrab():
        fs.x11().move(x, y)
        osbackend.mouse_down()
        try:
            # Grace period: nothing, even while the button is held.
            fs.pump(c, 0.1)
            c.poll_stop_button()
            assert not c.stop_requested
            assert c.stop_click_armed and c.stop_press_origin is None
            # Held across the end of the grace period: the loop's first poll fires.
            c.rail_created_at = time.time() - 3.0
            c.run()
        finally:
            osbackend.mouse_up()
    assert c.stop_requested
    assert not c.stop_click_armed and c.stop_press_origin is None  # fired by the poll
    assert fs.stop_lines(caplog) == ["Stop requested from the side rail",
                                     "Stopping: rail stop button"]
    assert not c.taskbar.winfo_exists()


def test_the_poll_ignores_a_press_that_starts_away_from_the_button(controller):
    c = controller
    c.rail_created_at = time.time() - 10
    x, y = fs.button_centre(c)
    with fs.PointerGrab():
        fs.x11().move(x - 20, y)
        osbackend.mouse_down()
        try:
            c.poll_stop_button()
            assert c.stop_press_origin == (x - 20, y)
            fs.x11().move(x, y)  # dragged onto the disc: still not a stop
            c.poll_stop_button()
            assert not c.stop_requested and c.stop_press_origin == (x - 20, y)
        finally:
            osbackend.mouse_up()
        c.poll_stop_button()  # released: armed again, origin forgotten
        assert c.stop_press_origin is None and c.stop_click_armed
        osbackend.mouse_down()  # the next press on the disc fires
        try:
            c.poll_stop_button()
            c.poll_stop_button()  # held: fires once
        finally:
            osbackend.mouse_up()
    assert c.stop_requested and not c.stop_click_armed


def test_request_stop_greys_the_face_and_logs_each_time(controller, caplog):
    c = controller
    c.request_stop()
    c.request_stop()
    assert c.taskbar_canvas.itemcget(c.stop_button_face, "fill") == "#8C8C8C"
    assert fs.stop_lines(caplog) == ["Stop requested from the side rail"] * 2
    fs.pump(c, 0.05)
    fs.screenshot("rail-stopped")
    c.run()  # a stop requested before the loop: it leaves at its first check
    assert fs.stop_lines(caplog)[-1] == "Stopping: rail stop button"
    assert c.frame_count == 0


def test_a_status_written_after_the_loop_is_remembered_without_an_error(controller):
    # The loop's clean-up destroyed the rail; the status is only a hint then.
    c = controller
    c.request_stop()
    c.run()
    c.set_status_emoji("\u270a")
    assert c.status_emoji == "\u270a"
    c.release_synthetic_input()
    assert c.status_emoji == ""


def test_the_window_managers_close_button_stops_cleanly(controller, caplog):
    c = controller
    c.taskbar.tk.call(c.taskbar.protocol("WM_DELETE_WINDOW"))
    assert c.stop_requested and c.taskbar.winfo_exists()
    c.run()
    assert fs.stop_lines(caplog) == ["Stop requested from the side rail",
                                     "Stopping: rail stop button"]


def test_pin_failure_and_errors(camera, root, caplog, monkeypatch):
    monkeypatch.setattr(osbackend, "pin_window", lambda w: 0)
    c = gestrix.HandGestureController(root=root)
    assert "Side rail pinned" not in [r.getMessage() for r in caplog.records]
    fs.pump(c, 0.1)
    assert c.taskbar.winfo_ismapped() and c.taskbar.wm_attributes("-topmost") == 1
    c.request_stop()
    c.run()

    def broken(w):
        raise RuntimeError("no window manager")

    monkeypatch.setattr(osbackend, "pin_window", broken)
    with pytest.raises(RuntimeError, match="no window manager"):
        gestrix.HandGestureController(root=root)
    gc.collect()
    # Nothing half built is left on screen.
    assert rail_windows(root) == []


def test_default_root_is_made_and_kept_withdrawn(camera):
    assert tkinter._default_root is None
    c = gestrix.HandGestureController()
    default = tkinter._default_root
    assert default is not None
    assert c.root is None and c.taskbar.master is default
    fs.pump(c, 0.1)
    assert default.state() == "withdrawn" and not default.winfo_ismapped()
    assert c.taskbar.winfo_ismapped()
    c.request_stop()
    c.run()
    assert tkinter._default_root is None


def test_a_hosts_root_is_left_as_it_is(camera):
    r = tkinter.Tk()
    try:
        c = gestrix.HandGestureController(root=r)
        fs.pump(c, 0.1)
        assert r.state() == "normal"
        c.request_stop()
        c.run()
        assert r.winfo_exists() and not c.taskbar.winfo_exists()
    finally:
        r.destroy()


def test_a_second_controller_without_a_root_outlives_the_first(camera):
    """Both rails go under the one withdrawn default root we make: the first
    controller's end must not take the second's rail with it; the second's
    end leaves nothing of either on the screen."""
    assert tkinter._default_root is None
    first = gestrix.HandGestureController()
    second = gestrix.HandGestureController()
    default = tkinter._default_root
    assert first.taskbar.master is default and second.taskbar.master is default
    fs.pump(second, until=lambda: all(c.taskbar.winfo_ismapped() for c in (first, second)))
    windows = [w.winfo_id() for w in (default, first.taskbar, second.taskbar,
                                      second.swipe_overlay)]
    assert fs.x_windows_exist(windows) == windows
    first.request_stop()
    first.run()
    assert not first.taskbar.winfo_exists()
    assert tkinter._default_root is default and default.state() == "withdrawn"
    assert second.taskbar.winfo_ismapped()
    # The second goes on: frames, slot writes, the pump, its overlays.
    assert second.process_frame() is not None
    second.set_taskbar_emoji("✋")
    second.set_taskbar_emoji("🔍", "swipe")
    second.set_taskbar_active(True)
    second.show_swipe("👉", 50)
    fs.pump(second, until=lambda: not second.swipe_visible)
    assert (second.taskbar_hand_label.cget("text"), second.taskbar_swipe_label.cget("text"),
            second.taskbar_canvas.cget("bg")) == ("✋", "🔍", ACTIVE)
    second.request_stop()
    second.run()
    assert tkinter._default_root is None and not fs.x_windows_exist(windows)
    assert first.root is None and second.root is None


def test_legacy_indicators(controller):
    c = controller
    canvas = c.taskbar_canvas
    state = lambda item: canvas.itemcget(item, "state")  # noqa: E731
    assert state(c.st3_indicator) == state(c.st3_red_indicator) == "hidden"
    c.update_taskbar()  # never activated: nothing changes, the refresh goes on
    first = c.after_id
    assert first is not None
    fs.pump(c, until=lambda: c.after_id != first)
    assert state(c.st3_indicator) == state(c.st3_red_indicator) == "hidden"
    c.activate()
    fs.pump(c, until=lambda: c.st3_active)
    assert state(c.st3_indicator) == "normal"
    c.deactivate()
    fs.pump(c, until=lambda: c.st3_red_active)
    assert state(c.st3_indicator) == "hidden" and state(c.st3_red_indicator) == "normal"
    assert c.mode_label.cget("text") == "Mode 1:\nFwd LTR\nBack RTL"
    fs.pump(c, 0.05)
    fs.screenshot("rail-legacy-red")
    c.flip_camera = True
    c.update_swipe_mode_label()
    assert c.mode_label.cget("text") == "Mode 2:\nFwd RTL\nBack LTR"
    c.activate()
    fs.pump(c, until=lambda: not c.st3_red_active)
    assert c.mode_label.cget("text") == ""
    c.set_red_taskbar_active("yes")
    c.set_red_taskbar_active(True)
    assert c.st3_red_active and state(c.st3_red_indicator) == "normal"
    c.set_red_taskbar_active(0)
    assert state(c.st3_red_indicator) == "hidden"
    # The main loop's end cancels the refresh and sets the stop event: a
    # later refresh mirrors once and schedules nothing.
    c.request_stop()
    c.run()
    assert c.after_id is None and c.stop_event.is_set()
    c.update_taskbar()
    assert c.after_id is None


def test_a_dropped_controller_takes_its_windows_along(camera, root):
    c = gestrix.HandGestureController(root=root)
    fs.pump(c, 0.1)
    rail, overlay = c.taskbar, c.swipe_overlay
    del c
    gc.collect()
    assert not rail.winfo_exists()
    assert overlay.state() == "withdrawn"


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


def front_app_focus(timeout=30):
    """The focused window once it is the front app's. Until the app is up the
    window manager holds the focus itself, which on a loaded machine may last
    well past any fixed pause."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        info = subprocess.run(["xwininfo", "-name", "front"], capture_output=True, text=True,
                              timeout=10).stdout
        ids = [int(line.split()[3], 16) for line in info.splitlines() if "Window id:" in line]
        focus = fs.x11().focus()
        if ids and focus == ids[0]:
            return focus
        time.sleep(0.05)
    pytest.fail("the front app never got the focus")


@contextlib.contextmanager
def front_app():
    """Another program's window in front with the focus; gives that focus."""
    front = subprocess.Popen([sys.executable, "-c", FRONT_APP])
    try:
        before = front_app_focus()
        time.sleep(0.3)  # the app's own focus_force comes 200 ms after it starts
        assert fs.x11().focus() == before
        yield before
    finally:
        front.kill()
        front.wait()


def offers_the_keyboard(toplevel):
    """What of the window's ICCCM hints would let a window manager hand it
    the keyboard: an input hint True, or WM_TAKE_FOCUS."""
    out = subprocess.run(["xprop", "-id", hex(client_window(toplevel)), "WM_HINTS",
                          "WM_PROTOCOLS"], capture_output=True, text=True, timeout=10).stdout
    found = []
    if "Client accepts input or input focus: False" not in out:
        found.append("input")
    if "WM_TAKE_FOCUS" in out:
        found.append("WM_TAKE_FOCUS")
    return found


def test_the_rail_leaves_the_focus_with_the_application_in_front(camera, root):
    with front_app() as before:
        c = gestrix.HandGestureController(root=root)
        fs.pump(c, 0.5)
        assert c.taskbar.winfo_ismapped()
        assert fs.x11().focus() == before
        c.setup_emoji_overlay()
        c.show_swipe("👈", 200)
        c.show_swipe_left()
        fs.pump(c, 0.5)
        # Every window of the engine, shown or withdrawn, says it takes no
        # keyboard: rail, swipe overlay, emoji window, and the text overlay
        # that is built in place of an emoji window that is gone.
        offers = {name: offers_the_keyboard(w) for name, w in
                  [("taskbar", c.taskbar), ("swipe_overlay", c.swipe_overlay),
                   ("emoji window", c.emoji_overlay)]}
        fs.pump(c, until=lambda: not c.emoji_visible)
        c.emoji_overlay.destroy()
        c.show_emoji_middle_text_safe("👉", 200)
        fs.pump(c, until=lambda: c.emoji_overlay.winfo_exists())
        offers["text overlay"] = offers_the_keyboard(c.emoji_overlay)
        assert fs.x11().focus() == before
        assert offers == {name: [] for name in offers}


def preview_window():
    """The preview's X window, or None."""
    out = subprocess.run(["xwininfo", "-name", "Hand Gesture Controller"], capture_output=True,
                         text=True, timeout=10).stdout
    found = re.search(r"Window id: (0x[0-9a-f]+)", out)
    return int(found.group(1), 16) if found else None


def takes_input(window):
    out = subprocess.run(["xprop", "-id", hex(window), "WM_HINTS"], capture_output=True,
                         text=True, timeout=10).stdout
    return "Client accepts input or input focus: False" not in out


def test_the_running_engine_leaves_the_focus_with_the_application_in_front(camera, root):
    with front_app() as before:
        c = gestrix.HandGestureController(root=root)
        seen = []

        def scenario():
            yield 1.0
            seen.append(fs.x11().focus())
            # The preview is up, and says it takes no input.
            window = preview_window()
            assert window is not None and not takes_input(window)

        fs.during_run(c, scenario)
        assert seen == [before]


def test_the_preview_shown_again_after_a_close_leaves_the_focus_where_it_was(camera, root):
    with front_app() as before:
        c = gestrix.HandGestureController(root=root)
        seen = []

        def scenario():
            yield 1.0
            first = preview_window()
            assert first is not None
            # Closed from its title bar: OpenCV drops the window and the
            # main loop's next frame makes a new one.
            fs.x11().close(first)
            yield lambda: preview_window() not in (None, first)
            yield 1.0
            seen.append(fs.x11().focus())
            assert not takes_input(preview_window())

        fs.during_run(c, scenario)
        assert seen == [before]
