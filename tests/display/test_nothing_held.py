"""Nothing held, nothing hung: every way out of the engine lets go of the keys
it holds, read back from the X server's own key state (XQueryKeymap) after
the real XTest sink has done its part; input that would hang or flood the
server is refused; a failed start says so in one line with a non-zero status.

The zoom is engaged through the controller's dispatch with landmark frames
(no photo shows the zoom pose): with the "scroll" zoom method it holds Ctrl
down until something lets it up. A key that an XTest client leaves down stays
down on the server after the client has gone, so each case ends by asking the
server."""

import gc
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from PIL import Image

import gestrix
import osbackend
import osbackend_recorder
from actions_support import ZOOM_POSE, camera, controller, hand, recorder, take
from engine_support import ENTRY, PYTHON, needs_engine

pytestmark = needs_engine

CONTROL = "Control_L"
HERE = Path(__file__).parent


def held():
    return osbackend_recorder.held_keys()


@pytest.fixture(autouse=True)
def nothing_held_before_or_after(tmp_path, monkeypatch):
    # The zoom-method overrides are the test's own (none: "scroll" holds Ctrl).
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    assert CONTROL not in held()
    yield
    if CONTROL in held():
        osbackend.key_up("ctrl")  # the next test starts clean
        pytest.fail("Ctrl was left held on the X server")


def engage_zoom(c):
    for _ in range(3):
        c.update_continuous_gestures(ZOOM_POSE, hand(pinch=0.5))
    assert c.zoom_active and c.zoom_modifier_down
    assert CONTROL in held()


# ---- ways out of a controller in this process ------------------------------

def leave_by_close(c):
    c.close()
    c.close()  # a second close has nothing left to do
    return c


def leave_by_collection(c):
    del c
    gc.collect()
    return None


@pytest.mark.parametrize("leave", [leave_by_close, leave_by_collection],
                         ids=["closed", "collected"])
def test_a_controller_lets_go_of_the_zoom_modifier_when_left(camera, leave):
    c = controller()
    engage_zoom(c)
    left = leave(c)
    del c
    assert CONTROL not in held()
    if left is not None:
        # Closed: it sends nothing more, and says why.
        with pytest.raises(RuntimeError, match="the controller has stopped"):
            left.update_continuous_gestures(ZOOM_POSE, hand(pinch=0.5))
        assert CONTROL not in held()
        left.release_synthetic_input()  # the ways out stay open


# ---- input that is refused, not sent ---------------------------------------

NAN, INF = float("nan"), float("inf")


def bad_hand(value, axis="x", point=4):
    h = hand(pinch=0.5)
    setattr(h.landmark[point], axis, value)
    return h


@pytest.mark.parametrize("call", [
    lambda c: c.emit_scroll(v_ticks=10**6),
    lambda c: c.emit_scroll(h_ticks=-5000),
    lambda c: c.emit_zoom(1, 10**6),
    lambda c: c.emit_zoom(10**6, 1),
    lambda c: osbackend.emit_scroll(v_ticks=10**6),
    lambda c: osbackend.emit_scroll(h_ticks=101),
    lambda c: osbackend.scroll(-(10**6)),
    lambda c: c.update_continuous_gestures(ZOOM_POSE, bad_hand(NAN)),
    lambda c: c.update_continuous_gestures(ZOOM_POSE, bad_hand(INF, "y", 8)),
    lambda c: c.update_zoom(ZOOM_POSE, bad_hand(-INF, "y", 0)),
    lambda c: c.update_pan([0, 0, 0, 0, 0], bad_hand(NAN, "x", 0)),
    lambda c: c.update_activation_gestures([1, 1, 1, 1, 1], bad_hand(NAN, "z", 9)),
    lambda c: c.pinch_ratio(bad_hand(INF)),
], ids=["scroll_ticks", "scroll_sideways", "zoom_ticks", "zoom_direction", "platform_scroll",
        "platform_sideways", "wheel", "nan_pinch", "inf_pinch", "inf_wrist_zoom", "nan_pan",
        "nan_activation", "inf_measure"])
def test_an_absurd_or_non_finite_request_is_refused_and_nothing_reaches_the_server(
        camera, recorder, call):
    c = controller()
    take(recorder)
    with pytest.raises(ValueError):
        call(c)
    assert take(recorder) == []
    assert not c.zoom_active and not c.pan_active


def test_the_platform_layer_still_posts_up_to_the_bound(recorder):
    take(recorder)
    assert osbackend.emit_scroll(v_ticks=100) is True
    assert len(take(recorder)) == 200


# ---- ways out of an engine process ------------------------------------------

PREAMBLE = """
import os, signal, sys, time
sys.path.insert(0, {here!r})
import gestrix, osbackend, osbackend_recorder
from actions_support import ZOOM_POSE, hand

def armed():
    c = gestrix.HandGestureController(activation="palm_hold", deactivation="pinky_hold")
    c.controller_active = True
    return c

def engage_zoom(c):
    for _ in range(3):
        c.update_continuous_gestures(ZOOM_POSE, hand(pinch=0.5))
    assert "Control_L" in osbackend_recorder.held_keys(), "the zoom did not hold Ctrl"
"""


def grey_frames(folder, count):
    """An image sequence of `count` grey frames (hard links of one file)."""
    folder.mkdir(exist_ok=True)
    first = folder / "frame_0001.png"
    Image.new("RGB", (640, 480), (90, 90, 90)).save(first)
    for i in range(2, count + 1):
        os.link(first, folder / f"frame_{i:04d}.png")
    return str(folder / "frame_%04d.png")


def host(script, camera_pattern=None, env=None):
    """Starts a Python host that runs `script` after the preamble."""
    environ = dict(os.environ, QT_QPA_PLATFORM="offscreen", PYTHONDONTWRITEBYTECODE="1")
    if camera_pattern is not None:
        environ["GESTRIX_CAMERA_0"] = camera_pattern
    environ.update(env or {})
    code = PREAMBLE.format(here=str(HERE)) + textwrap.dedent(script)
    return subprocess.Popen([sys.executable, "-c", code], env=environ, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(proc, timeout=60):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err.splitlines()


def wait_for_window(name, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--name", f"^{name}$"],
                               capture_output=True, text=True, timeout=10).stdout.split()
        if found:
            return found[0]
        assert proc.poll() is None, finish(proc)
        time.sleep(0.1)
    pytest.fail(f"no window {name!r} appeared")


def before(lines, first, then):
    """Both logged, `first` before `then`."""
    a = next((i for i, l in enumerate(lines) if first in l), None)
    b = next((i for i, l in enumerate(lines) if then in l), None)
    assert a is not None and b is not None and a < b, "\n".join(lines)


@pytest.mark.parametrize("script, code", [
    # A controller left in a global when the interpreter exits.
    ("c = armed(); engage_zoom(c)", 0),
    # The interpreter exits on an error raised with the zoom held.
    ("c = armed(); engage_zoom(c); raise RuntimeError('the host failed')", 1),
    # A key held through the platform layer by a host that exits.
    ("osbackend.key_down('ctrl')\n"
     "assert 'Control_L' in osbackend_recorder.held_keys()", 0),
], ids=["exit", "exit_on_error", "platform_key"])
def test_an_interpreter_that_exits_lets_go(tmp_path, script, code):
    rc, _, lines = finish(host(script, grey_frames(tmp_path / "frames", 3)))
    assert rc == code, "\n".join(lines)
    assert CONTROL not in held()


# Every signal that would end the process from outside; a real-time one has
# no name of its own.
STOP_SIGNALS = {"SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP, "SIGINT": signal.SIGINT,
                "SIGQUIT": signal.SIGQUIT, "SIGUSR1": signal.SIGUSR1, "SIGUSR2": signal.SIGUSR2,
                "SIGALRM": signal.SIGALRM, "SIGRTMIN+1": signal.SIGRTMIN + 1}


def zooming_engine(tmp_path):
    """The entry script's loop running with the zoom engaged (Control held)."""
    proc = host("""
        import entrypoint
        c = armed()
        # Frames without a hand must not release the zoom on their own here.
        c.ZOOM_RELEASE_FRAMES = 10**6
        engage_zoom(c)
        # Said from the rail's first pump: the loop is running.
        c.taskbar.after(0, lambda: print("running", flush=True))
        sys.exit(entrypoint.run(c))
    """, grey_frames(tmp_path / "frames", 900))
    assert proc.stdout.readline() == "running\n", finish(proc)
    assert CONTROL in held()
    return proc


@pytest.mark.parametrize("name", STOP_SIGNALS)
def test_a_stop_signal_during_a_zoom_lets_go_before_the_engine_ends(tmp_path, name):
    signum = STOP_SIGNALS[name]
    proc = zooming_engine(tmp_path)
    proc.send_signal(signum)
    rc, _, lines = finish(proc)
    assert rc == 128 + signum, "\n".join(lines)
    assert CONTROL not in held()
    before(lines, "INFO: Zoom released", f"INFO: Stopping: {name}")
    assert not any("Traceback" in l for l in lines), "\n".join(lines)


@pytest.mark.parametrize("second", ["80 ms later", "once the stop is logged"])
def test_a_second_stop_signal_during_the_stop_changes_nothing(tmp_path, second):
    # The first stop signal decides how the engine ends; a later one, before
    # the process has gone, neither cuts the letting go short nor changes
    # the exit status. (Two sent at the same instant are both pending when
    # the kernel delivers them, lowest number first: no order to keep.)
    proc = zooming_engine(tmp_path)
    proc.send_signal(signal.SIGTERM)
    lines = []
    if second == "80 ms later":
        time.sleep(0.08)
    elif second == "once the stop is logged":
        for line in proc.stderr:
            lines.append(line.rstrip("\n"))
            if "Stopping:" in line:
                break
    proc.send_signal(signal.SIGINT)
    rc, _, rest = finish(proc)
    lines += rest
    assert rc == 128 + signal.SIGTERM, "\n".join(lines)
    assert CONTROL not in held()
    before(lines, "INFO: Zoom released", "INFO: Stopping: SIGTERM")
    assert not any("SIGINT" in l or "Traceback" in l for l in lines), "\n".join(lines)


def test_a_stop_signal_caught_inside_a_tk_callback_still_stops_the_engine(tmp_path):
    # The rail's pump runs Python callbacks through Tk's update, which keeps
    # an exit raised there for a mainloop the engine never runs. A callback
    # busy in Python for most of each pump makes the signal's handler run in
    # it almost every time.
    proc = host("""
        import entrypoint
        c = armed()
        c.ZOOM_RELEASE_FRAMES = 10**6
        engage_zoom(c)
        def busy(first=False):
            if first:
                print("running", flush=True)
            end = time.time() + 0.05
            while time.time() < end:
                pass
            c.taskbar.after(1, busy)
        c.taskbar.after(0, lambda: busy(True))
        sys.exit(entrypoint.run(c))
    """, grey_frames(tmp_path / "frames", 900))
    assert proc.stdout.readline() == "running\n", finish(proc)
    time.sleep(0.5)
    proc.send_signal(signal.SIGTERM)
    rc, _, lines = finish(proc)
    assert rc == 128 + signal.SIGTERM, "\n".join(lines)
    assert CONTROL not in held()
    before(lines, "INFO: Zoom released", "INFO: Stopping: SIGTERM")


def test_a_camera_that_falls_silent_lets_go_and_names_the_frame_it_could_not_read(tmp_path):
    # The broken frame is the last one: a reader that falls behind skips
    # frames it missed without reading them, but the last frame always comes.
    pattern = grey_frames(tmp_path / "frames", 3)
    broken = tmp_path / "frames" / "frame_0003.png"
    broken.unlink()
    broken.write_text("not a picture")
    proc = host("""
        import entrypoint
        c = armed()
        c.ZOOM_RELEASE_FRAMES = 10**6
        engage_zoom(c)
        sys.exit(entrypoint.run(c))
    """, pattern)
    lines = []
    deadline = time.monotonic() + 60
    for line in proc.stderr:
        lines.append(line.rstrip("\n"))
        if "Camera stopped delivering frames" in line or time.monotonic() > deadline:
            break
    # Let go while the engine is still running, before the warning.
    assert CONTROL not in held()
    proc.send_signal(signal.SIGTERM)
    rc, _, rest = finish(proc)
    lines += rest
    assert rc == 128 + signal.SIGTERM, "\n".join(lines)
    before(lines, f"WARNING: Cannot read frame file {broken}", "INFO: Zoom released")
    before(lines, "INFO: Zoom released", "WARNING: Camera stopped delivering frames")


def test_after_run_returns_the_gesture_methods_refuse_and_run_runs_once(tmp_path):
    rc, out, lines = finish(host("""
        import threading
        c = armed()
        c.stop_requested = True
        c.run()
        for call in (lambda: c.update_continuous_gestures(ZOOM_POSE, hand(pinch=0.5)),
                     lambda: c.press_zoom_modifier(),
                     lambda: c.emit_scroll(v_ticks=1),
                     lambda: c.fire_swipe("next"),
                     lambda: c.run()):
            try:
                call()
            except RuntimeError as error:
                print(error)
        assert "Control_L" not in osbackend_recorder.held_keys()

        # run belongs to the thread that built the controller.
        other = gestrix.HandGestureController()
        def run_elsewhere():
            try:
                other.run()
            except RuntimeError as error:
                print(error)
        thread = threading.Thread(target=run_elsewhere)
        thread.start()
        thread.join()
    """, grey_frames(tmp_path / "frames", 3)))
    assert rc == 0, "\n".join(lines)
    assert out.splitlines() == [
        "the controller has stopped: its run has returned or it was closed, so it sends no "
        "more input"] * 4 + [
        "this controller has already run; build a new one to run again",
        "run must be called on the thread that built the controller"]
    assert CONTROL not in held()


# ---- the engine process: failed starts -------------------------------------

def entry(*flags, env=None, blocked=()):
    """The entry script as the shell starts it; with the `blocked` signals
    blocked across the interpreter's own start, when given."""
    environ = dict(os.environ, QT_QPA_PLATFORM="offscreen", PYTHONDONTWRITEBYTECODE="1",
                   PYTHONPATH=str(ENTRY.parent))
    environ.update(env or {})
    # The child starts with this thread's signal mask.
    kept = signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
    try:
        return subprocess.Popen([str(PYTHON), str(ENTRY), "--camera", "0", *flags],
                                cwd=ENTRY.parent, env=environ, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, kept)


def broken_models(folder, how):
    folder.mkdir()
    if how == "missing":
        return folder, "No such file or directory"
    for name in ("palm_detection_lite.tflite", "palm_detection_full.tflite",
                 "hand_landmark_lite.tflite", "hand_landmark_full.tflite"):
        path = folder / name
        if how == "fifo":
            os.mkfifo(path)
        else:
            path.write_bytes(b"TFL3 but nothing a model needs")
    return folder, {"fifo": "is not a regular file", "garbage": ""}[how]


@pytest.mark.parametrize("how", ["missing", "fifo", "garbage"])
def test_a_model_that_does_not_load_is_named_in_one_line(tmp_path, how):
    models, reason = broken_models(tmp_path / "models", how)
    proc = entry(env={"GESTRIX_CAMERA_0": grey_frames(tmp_path / "frames", 3),
                      "GESTRIX_MODELS_DIR": str(models)})
    rc, out, lines = finish(proc)  # a FIFO is never waited on
    assert rc == 1, "\n".join(lines)
    errors = [l for l in lines if l.startswith("Error: ")]
    assert len(errors) == 1 and errors == lines[-1:], "\n".join(lines)
    assert f"'{models}/" in errors[0] and reason in errors[0], errors[0]
    assert not any("Traceback" in l for l in lines)


def camera_error_box(proc):
    return wait_for_window("Camera Error", proc)


def close_the_box(proc, box):
    """Presses Return in the box, as the user would, until the process ends
    (a press can come before the box has the focus)."""
    deadline = time.monotonic() + 60
    while proc.poll() is None and time.monotonic() < deadline:
        subprocess.run(["xdotool", "windowactivate", "--sync", box, "key", "--clearmodifiers",
                        "Return"], capture_output=True, timeout=10)
        try:
            proc.wait(timeout=1)
        except subprocess.TimeoutExpired:
            pass


@pytest.mark.parametrize("end, code", [
    ("ok", 1),
    (signal.SIGTERM, 128 + signal.SIGTERM),
    (signal.SIGINT, 128 + signal.SIGINT),
    # The first decides.
    ((signal.SIGTERM, signal.SIGINT), 128 + signal.SIGTERM),
], ids=["closed", "SIGTERM", "SIGINT", "SIGTERM_then_SIGINT"])
def test_a_camera_that_never_opens_ends_the_process_after_its_box(tmp_path, end, code):
    proc = entry(env={"GESTRIX_CAMERA_0": str(tmp_path / "missing.mp4")})
    box = camera_error_box(proc)
    if end == "ok":
        close_the_box(proc, box)
    else:
        # Without the box's button: the process ends on its own.
        for i, signum in enumerate(end if isinstance(end, tuple) else (end,)):
            if i:
                time.sleep(0.05)
            proc.send_signal(signum)
    rc, out, lines = finish(proc)
    assert rc == code, "\n".join(lines)
    if end != "ok":
        assert stops(lines) == [f"INFO: Stopping: {signal.Signals(code - 128).name}"], \
            "\n".join(lines)
        assert not any("Traceback" in l for l in lines), "\n".join(lines)
    if end == "ok":
        assert lines[-2].startswith("ERROR: Camera unavailable.")
        assert lines[-1] == "ERROR: Not starting: the camera never opened."


@pytest.mark.parametrize("source", ["frames/frame_%03d.jpg", "missing.mp4"],
                         ids=["image-sequence", "video"])
def test_a_recording_that_does_not_open_is_named_where_the_camera_advice_was(tmp_path, source):
    path = str(tmp_path / source)
    proc = entry(env={"GESTRIX_CAMERA_0": path})
    close_the_box(proc, camera_error_box(proc))
    rc, out, lines = finish(proc)
    assert rc == 1, "\n".join(lines)
    named = f'Could not open the recording "{path}" given by GESTRIX_CAMERA_0 for camera 0'
    assert lines[-2] == (f"ERROR: Camera unavailable. {named}: check that the video file, or "
                         "the first frame of the image sequence, exists and can be read, then "
                         "relaunch."), "\n".join(lines)
    # The advice for a camera device would send its user the wrong way.
    assert not any('"video" group' in l or "/dev/video" in l for l in lines + out.splitlines())


def test_an_interrupt_while_the_camera_box_waits_passes_on_from_the_constructor(tmp_path):
    # A host of its own, with Python's own Ctrl-C: the box closes without its
    # button and the interrupt reaches the host, the camera released.
    proc = host("""
        try:
            gestrix.HandGestureController()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        import tkinter
        print("root left:", tkinter._default_root, flush=True)
    """, str(tmp_path / "missing.mp4"))
    camera_error_box(proc)
    proc.send_signal(signal.SIGINT)
    rc, out, lines = finish(proc)
    assert rc == 0, "\n".join(lines)
    assert out.splitlines() == ["interrupted", "root left: None"], out


# ---- the engine process: stop signals from its start ------------------------

def stops(lines):
    return [l for l in lines if "Stopping:" in l]


def script_started(proc):
    """Waits until the entry script runs: the stop signals are taken (the
    interpreter itself catches none but SIGINT), or else the engine's module
    is loaded. The interpreter's own start comes first, and no script of its
    can cover it."""
    term = 1 << (signal.SIGTERM - 1)
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as status:
                caught = next(int(l.split()[1], 16) for l in status if l.startswith("SigCgt:"))
            with open(f"/proc/{proc.pid}/maps") as maps:
                loaded = "gestrix.cpython" in maps.read()
        except (OSError, StopIteration):
            continue  # gone meanwhile: poll() tells
        if caught & term or loaded:
            return
        time.sleep(0.001)
    pytest.fail("the engine ended before its script ran:\n" + "\n".join(finish(proc)[2]))


# When the first signal is sent: seconds after the entry script started, or
# once a line of the controller's construction is logged; and the second one,
# 50 ms later, if any.
EARLY_STOPS = [
    (0.05, signal.SIGINT, signal.SIGTERM),
    (0.1, signal.SIGINT, signal.SIGTERM),
    (0.15, signal.SIGINT, signal.SIGTERM),
    (0.05, signal.SIGINT, None),
    (0.2, signal.SIGINT, None),
    (0.35, signal.SIGINT, None),
    ("Control mode:", signal.SIGINT, None),
    ("Control mode:", signal.SIGTERM, signal.SIGINT),
]


@pytest.mark.parametrize("when, first, second", EARLY_STOPS,
                         ids=[f"{w}-{signal.Signals(f).name}" + (f"-{signal.Signals(s).name}"
                                                                 if s else "")
                              for w, f, s in EARLY_STOPS])
def test_the_first_stop_signal_decides_from_the_engines_start(tmp_path, when, first, second):
    # Whichever phase the signal lands in (the imports, the flags, the
    # models, the camera, the windows, the loop), the engine ends the same
    # way: nothing held, one line, the first signal's status.
    proc = entry(env={"GESTRIX_CAMERA_0": grey_frames(tmp_path / "frames", 30)})
    lines = []
    if isinstance(when, str):
        for line in proc.stderr:
            lines.append(line.rstrip("\n"))
            if when in line:
                break
    else:
        script_started(proc)
        time.sleep(when)
    proc.send_signal(first)
    if second is not None:
        time.sleep(0.05)
        proc.send_signal(second)
    rc, _, rest = ended(proc)
    lines += rest
    assert rc == 128 + first, "\n".join(lines)
    assert stops(lines) == [f"INFO: Stopping: {signal.Signals(first).name}"], "\n".join(lines)
    assert not any("Traceback" in l for l in lines), "\n".join(lines)
    assert CONTROL not in held()


def test_stop_signals_blocked_across_the_interpreters_start_wait_for_the_script(tmp_path):
    # A starter may keep them blocked until the script has taken them, so
    # that none comes before it can: one sent at once then ends the engine
    # by the rule, whenever the script lets it in.
    proc = entry(env={"GESTRIX_CAMERA_0": grey_frames(tmp_path / "frames", 30)},
                 blocked=STOP_SIGNALS.values())
    proc.send_signal(signal.SIGTERM)
    rc, _, lines = ended(proc)
    assert rc == 128 + signal.SIGTERM, "\n".join(lines)
    assert stops(lines) == ["INFO: Stopping: SIGTERM"], "\n".join(lines)
    assert not any("Traceback" in l for l in lines), "\n".join(lines)


def ended(proc):
    """finish(), failing (and ending the engine) when it does not end."""
    try:
        return finish(proc)
    except subprocess.TimeoutExpired:
        proc.kill()
        finish(proc)
        pytest.fail("the engine did not end on the stop signal")


# ---- a lost connection to the X server --------------------------------------

RUNNING_ENGINE = """
    import entrypoint
    c = armed()
    c.ZOOM_RELEASE_FRAMES = 10**6
    engage_zoom(c)
    c.taskbar.after(0, lambda: print("running", c.taskbar.winfo_id(), flush=True))
    sys.exit(entrypoint.run(c))
"""
LOST_DISPLAY = "Error: lost the connection to X display "


@pytest.mark.parametrize("window, toolkit", [
    ("rail", "offscreen"),
    # The preview on X: its toolkit puts its own handler of lost connections
    # in place of the platform layer's.
    ("rail", "xcb"),
    ("preview", "xcb"),
])
def test_a_window_killed_by_the_window_system_ends_the_engine_with_nothing_held(
        tmp_path, window, toolkit):
    # xkill ends the client that made the window: Tk's connection, or the
    # preview's. The input goes through another one, which still stands to
    # let Ctrl up.
    proc = host(RUNNING_ENGINE, grey_frames(tmp_path / "frames", 900),
                env={"QT_QPA_PLATFORM": toolkit})
    said, rail = proc.stdout.readline().split()
    assert said == "running", finish(proc)
    target = rail if window == "rail" else wait_for_window("Hand Gesture Controller", proc)
    assert CONTROL in held()
    subprocess.run(["xkill", "-id", target], check=True, capture_output=True, timeout=10)
    rc, _, lines = finish(proc)
    assert rc == 1, "\n".join(lines)
    assert CONTROL not in held()
    # One line says why: ours, or the preview toolkit's own about its connection.
    said = [l for l in lines if "rror" in l or "X11" in l or "broken" in l]
    assert said == lines[-1:], "\n".join(lines)
    if window == "rail":
        assert lines[-1].startswith(LOST_DISPLAY), "\n".join(lines)


def private_server():
    """An X server of the test's own, to take away mid-run, and its name."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp"],
                              pass_fds=[write], stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    with os.fdopen(read, "rb") as answer:
        while not number.endswith(b"\n"):
            chunk = answer.read(1)
            assert chunk, "the private X server did not start"
            number += chunk
    return server, ":" + number.decode().strip()


def test_an_x_server_that_goes_away_ends_the_engine_in_one_line(tmp_path):
    server, name = private_server()
    try:
        proc = host(RUNNING_ENGINE, grey_frames(tmp_path / "frames", 900),
                    env={"QT_QPA_PLATFORM": "xcb", "DISPLAY": name})
        assert proc.stdout.readline().startswith("running"), finish(proc)
    finally:
        server.kill()
        server.wait()
    rc, _, lines = finish(proc)
    assert rc == 1, "\n".join(lines)
    said = [l for l in lines if "rror" in l or "X11" in l or "broken" in l]
    assert said == lines[-1:] and lines[-1].startswith(LOST_DISPLAY), "\n".join(lines)


# ---- threads ---------------------------------------------------------------

REFUSED_ELSEWHERE = ("a HandGestureController is used only on the thread that built it, where its "
                     "frame loop runs; from another thread, close() stops it")


def test_calls_from_another_thread_are_refused_and_close_stops_a_running_loop(tmp_path):
    rc, out, lines = finish(host("""
        import threading
        c = armed()
        image = __import__("numpy").zeros((480, 640, 3), "uint8")
        calls = {
            "process_frame": c.process_frame,
            "switch_to_search_mode": c.switch_to_search_mode,
            "switch_detection_mode": c.switch_detection_mode,
            "reset_mediapipe_tracking": c.reset_mediapipe_tracking,
            "detector.findHands": lambda: c.detector.findHands(image),
            "update_continuous_gestures":
                lambda: c.update_continuous_gestures(ZOOM_POSE, hand(pinch=0.5)),
            "activate": c.activate,
            "emit_zoom": lambda: c.emit_zoom(1, 1),
            "release_synthetic_input": c.release_synthetic_input,
            "zoom_active": lambda: c.zoom_active,
            "search_mode": lambda: c.search_mode,
        }

        def elsewhere(when):
            for name, call in calls.items():
                try:
                    call()
                    print(when, name, "answered")
                except RuntimeError as error:
                    print(when, name, error)
            if when == "running":
                c.close()
            else:
                # An idle controller's windows are closed on its own thread.
                try:
                    c.close()
                except RuntimeError as error:
                    print("idle close", error)

        # Before the loop, and while it runs (said from the rail's first pump).
        thread = threading.Thread(target=elsewhere, args=("idle",))
        thread.start()
        thread.join()
        engage_zoom(c)
        c.ZOOM_RELEASE_FRAMES = 10**6
        c.taskbar.after(0, lambda: threading.Thread(target=elsewhere, args=("running",)).start())
        c.run()
        print("run returned", c.run_error)
        assert "Control_L" not in osbackend_recorder.held_keys()
    """, grey_frames(tmp_path / "frames", 900)))
    assert rc == 0, "\n".join(lines)
    names = ["process_frame", "switch_to_search_mode", "switch_detection_mode",
             "reset_mediapipe_tracking", "detector.findHands", "update_continuous_gestures",
             "activate", "emit_zoom", "release_synthetic_input", "zoom_active", "search_mode"]
    said = out.splitlines()
    assert said[-1] == "run returned None"
    assert ("idle close close: from another thread only a running HandGestureController is "
            "stopped; close an idle one on the thread that built it") in said
    for when in ("idle", "running"):
        got = [l.split(" ", 2) for l in said if l.startswith(when + " ")
               and not l.startswith("idle close ")]
        assert [name for _, name, _ in got] == names, out
        for _, name, answer in got:
            what = {"update_continuous_gestures": "update_continuous_gestures",
                    "emit_zoom": "the gesture actions", "release_synthetic_input":
                    "the gesture actions", "zoom_active": "the gesture actions"}.get(name, name)
            assert answer == f"{what}: {REFUSED_ELSEWHERE}", answer
    assert CONTROL not in held()


def test_a_controller_is_refused_off_the_main_thread_and_the_process_ends_cleanly(tmp_path):
    # Also after a controller of the main thread has run (the preview's
    # toolkit would wait for ever on the worker).
    rc, out, lines = finish(host("""
        import threading
        first = armed()
        first.stop_requested = True
        first.run()

        def worker():
            try:
                gestrix.HandGestureController()
            except RuntimeError as error:
                print(error)
            else:
                print("built")

        thread = threading.Thread(target=worker)
        thread.start()
        thread.join(60)
        print("joined", not thread.is_alive())
    """, grey_frames(tmp_path / "frames", 3)))
    assert rc == 0, "\n".join(lines)
    assert out.splitlines() == [
        "HandGestureController must be built on the main thread: its windows work only there",
        "joined True"]
