"""The osbackend module through a real X server (run under scripts/with-display).

What reached the server is read back with the raw-event recorder; window
states are read back the way another client sees them (xprop).
"""

import os
import re
import signal
import subprocess
import sys
import time
import tkinter
from pathlib import Path

import pytest

import osbackend
import osbackend_recorder

RECORDER_TOOL = Path(os.environ.get("GESTRIX_RESOURCES", "build/resources")).parent / "bin" / "osbackend_recorder"


def eventually(check, timeout=5.0, pump=None):
    deadline = time.monotonic() + timeout
    while True:
        if pump:
            pump()
        if check():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)


def xprop(window_id, *names):
    return subprocess.run(
        ["xprop", "-id", hex(window_id), *names], capture_output=True, text=True, check=True
    ).stdout


def parent_of(window_id):
    out = subprocess.run(
        ["xwininfo", "-children", "-id", hex(window_id)], capture_output=True, text=True, check=True
    ).stdout
    return int(re.search(r"Parent window id: (0x[0-9a-f]+)", out).group(1), 16)


@pytest.fixture
def recorder():
    rec = osbackend_recorder.Recorder()
    rec.start()
    yield rec
    rec.stop()


def take(rec):
    """Everything recorded so far; the recording starts afresh."""
    lines = rec.sync()
    rec.clear()
    return lines


@pytest.fixture
def tk_root():
    root = tkinter.Tk(className="Gxhost")
    root.geometry("300x200+20+20")
    root.update()
    yield root
    root.destroy()


def test_zoom_modifier_is_ctrl():
    assert osbackend.ZOOM_MODIFIER == "ctrl"


@pytest.mark.parametrize(
    "key, keysym",
    [("left", "Left"), ("right", "Right"), ("up", "Up"), ("down", "Down"),
     ("=", "equal"), ("-", "minus"), (osbackend.ZOOM_MODIFIER, "Control_L")],
)
def test_press_posts_one_press_and_release(recorder, key, keysym):
    osbackend.press(key)
    assert take(recorder) == [f"key_down {keysym}", f"key_up {keysym}"]


def test_zoom_keys_chord_and_hold(recorder):
    osbackend.hotkey(osbackend.ZOOM_MODIFIER, "=")
    osbackend.hotkey(osbackend.ZOOM_MODIFIER, "-")
    osbackend.key_down(osbackend.ZOOM_MODIFIER)
    osbackend.key_up(osbackend.ZOOM_MODIFIER)
    assert take(recorder) == [
        "key_down Control_L", "key_down equal", "key_up equal", "key_up Control_L",
        "key_down Control_L", "key_down minus", "key_up minus", "key_up Control_L",
        "key_down Control_L", "key_up Control_L",
    ]


def test_scroll_zoom_keeps_the_modifier_held_between_notches(recorder):
    # The engine's scroll zoom: key down once, notches with modifier_down, key up.
    osbackend.key_down(osbackend.ZOOM_MODIFIER)
    for v in (1, 1, -1):
        assert osbackend.emit_scroll(v_ticks=v, h_ticks=0, unit="line",
                                     modifier_down=True, hscroll_sign=1) is True
    osbackend.key_up(osbackend.ZOOM_MODIFIER)
    assert take(recorder) == [
        "key_down Control_L",
        "button_down 4", "button_up 4", "button_down 4", "button_up 4",
        "button_down 5", "button_up 5",
        "key_up Control_L",
    ]


@pytest.mark.parametrize(
    "v, h, sign, buttons",
    [(2, 0, 1, [4, 4]), (-1, 0, 1, [5]), (0, 1, 1, [7]), (0, -2, 1, [6, 6]),
     (0, 1, -1, [6]), (1, -1, -1, [4, 7]), (0, 0, 1, [])],
)
def test_emit_scroll_buttons(recorder, v, h, sign, buttons):
    assert osbackend.emit_scroll(v_ticks=v, h_ticks=h, unit="line",
                                 modifier_down=False, hscroll_sign=sign) is True
    expected = []
    for b in buttons:
        expected += [f"button_down {b}", f"button_up {b}"]
    assert take(recorder) == expected


def test_emit_scroll_takes_keywords_only_and_refuses_other_units(recorder):
    with pytest.raises(TypeError):
        osbackend.emit_scroll(1, 0, "line", False, 1)
    assert osbackend.emit_scroll(v_ticks=1, unit="pixel") is False
    assert take(recorder) == []


def test_plain_wheel(recorder):
    osbackend.scroll(-2)
    osbackend.scroll(1)
    assert take(recorder) == ["button_down 5", "button_up 5"] * 2 + ["button_down 4", "button_up 4"]


def test_unknown_key_is_a_clear_error_and_posts_nothing(recorder):
    with pytest.raises(osbackend.InputError, match="unknown key name 'nokey'"):
        osbackend.hotkey("ctrl", "nokey")
    with pytest.raises(osbackend.InputError):
        osbackend.key_down("")
    assert take(recorder) == []


def test_mouse_left_pressed_follows_the_button(recorder):
    assert osbackend.mouse_left_pressed() is False
    osbackend.mouse_down()
    assert osbackend.mouse_left_pressed() is True
    osbackend.mouse_up("left")
    assert osbackend.mouse_left_pressed() is False
    assert take(recorder) == ["button_down 1", "button_up 1"]


def test_frontmost_app_id_is_the_class_of_the_active_tk_window(tk_root):
    # Activated as a pager would: whether openbox focuses a new window by
    # itself depends on how recent the last (synthetic) input was.
    assert osbackend_recorder.activate_window(tk_root.winfo_id())
    assert osbackend.frontmost_app_id() == "Gxhost"
    other = tkinter.Tk(className="Gxother")
    try:
        other.update()
        assert osbackend_recorder.activate_window(other.winfo_id())
        assert osbackend.frontmost_app_id() == "Gxother"
    finally:
        other.destroy()


def make_rail(root):
    """A side rail built the way the engine builds it, mapped before pinning."""
    rail = tkinter.Toplevel(root)
    rail.title("Corvanti")
    rail.overrideredirect(False)
    rail.resizable(False, False)
    rail.geometry("44x216+1382+342")
    rail.update_idletasks()
    rail.attributes("-topmost", True)
    rail.lift()
    return rail


def assert_pinned(client_id):
    props = xprop(client_id, "_NET_WM_STATE", "_NET_WM_DESKTOP", "WM_HINTS")
    for state in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"):
        assert state in props, props
    assert "_NET_WM_DESKTOP(CARDINAL) = 4294967295" in props, props
    assert "Client accepts input or input focus: False" in props, props


def test_pin_window_on_the_engine_rail(tk_root):
    rail = make_rail(tk_root)
    assert osbackend.pin_window(rail) is True
    assert_pinned(parent_of(rail.winfo_id()))


def test_pin_window_before_mapping_survives_tk_mapping_and_takes_no_focus(tk_root):
    assert osbackend_recorder.activate_window(tk_root.winfo_id())
    rail = tkinter.Toplevel(tk_root)
    rail.withdraw()
    rail.title("Corvanti")
    assert osbackend.pin_window(rail) is True
    for _ in range(2):  # shown, then hidden and shown again
        rail.deiconify()
        client = parent_of(rail.winfo_id())
        assert eventually(lambda: "_NET_WM_STATE_ABOVE" in xprop(client, "_NET_WM_STATE"),
                          pump=tk_root.update)
        assert_pinned(client)
        assert osbackend.frontmost_app_id() == "Gxhost"
        rail.withdraw()
        tk_root.update()


def test_pin_window_takes_an_x_id_and_rejects_other_things(tk_root):
    rail = make_rail(tk_root)
    client = parent_of(rail.winfo_id())
    assert osbackend.pin_window(rail.winfo_id()) is True
    assert_pinned(client)
    with pytest.raises(TypeError):
        osbackend.pin_window("rail")
    with pytest.raises(osbackend.InputError, match="BadWindow"):
        osbackend.pin_window(0x7FFFFF0)


def run_without_display(display):
    code = (
        "import osbackend\n"
        "print(osbackend.frontmost_app_id(), osbackend.mouse_left_pressed(),"
        " osbackend.emit_scroll(v_ticks=1, h_ticks=0, unit='line', modifier_down=True,"
        " hscroll_sign=1), osbackend.pin_window(0x400001), osbackend.ZOOM_MODIFIER)\n"
        "for call in (lambda: osbackend.press('left'), lambda: osbackend.key_up('ctrl'),"
        " lambda: osbackend.scroll(1)):\n"
        "    try:\n"
        "        call()\n"
        "    except osbackend.InputError as e:\n"
        "        print('InputError:', e)\n"
    )
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    if display is not None:
        env["DISPLAY"] = display
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=30)


@pytest.mark.parametrize("display, reason", [
    (None, "no X display: DISPLAY is not set"),
    (":64999", "cannot open X display ':64999'"),
])
def test_without_a_display_the_module_imports_and_answers_none(display, reason):
    result = run_without_display(display)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "None None None False ctrl"
    assert lines[1:] == [f"InputError: {reason}"] * 3


def test_recorder_tool_prints_what_another_process_posts():
    tool = subprocess.Popen([str(RECORDER_TOOL)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        assert tool.stdout.readline() == "ready\n"
        osbackend.hotkey("ctrl", "-")
        osbackend.scroll(1)
        tool.send_signal(signal.SIGTERM)
        out, err = tool.communicate(timeout=10)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
    assert tool.returncode == 0, err
    assert out.splitlines() == ["key_down Control_L", "key_down minus", "key_up minus",
                                "key_up Control_L", "button_down 4", "button_up 4"]


def test_recorder_tool_without_a_display_fails_clearly():
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    result = subprocess.run([str(RECORDER_TOOL)], env=env, capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 1
    assert "DISPLAY is not set" in result.stderr
