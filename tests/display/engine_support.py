"""Helpers of the end-to-end engine tests: frame sequences built from the real
hand photos (a pose held, a hand moved across a background) for the
recorded-camera stand-in, and the engine run as the shell runs it."""

import ctypes
import json
import os
import select
import shutil
import struct
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest
from PIL import Image, ImageOps

RESOURCES = Path(os.environ["GESTRIX_RESOURCES"])
FIXTURES = Path(os.environ["GESTRIX_FIXTURES"])
PYTHON = RESOURCES / "python-embed" / "bin" / "python3"
ENTRY = RESOURCES / "python" / "entrypoint.pyc"
FPS = 30
WIDTH, HEIGHT = 640, 480
BACKGROUND = (128, 128, 128)

# The markers every test that runs the engine needs.
needs_engine = [
    pytest.mark.skipif(not PYTHON.exists() or not ENTRY.exists(), reason="resources not built"),
    pytest.mark.skipif(not shutil.which("xdotool") or not shutil.which("xwininfo"),
                       reason="xdotool and xwininfo click the rail"),
    pytest.mark.skipif(not any((RESOURCES / "models").glob("*.tflite")),
                       reason="the hand tracker's models are not built"),
]


def legacy_label(photo):
    """The label the landmark model gives the photo as shot."""
    reference = json.loads((FIXTURES / "reference.json").read_text())
    hands = reference["images"][photo]["legacy_complexity0"]["hands"]
    assert len(hands) == 1, photo
    return hands[0]["handedness_label_raw"]


_hands = {}


def hand_image(photo, size, rotate=0):
    """The photo as a size x size square, arranged so that after the engine's
    mirroring the model labels the hand "Right", turned by `rotate` degrees
    (counter-clockwise as the engine sees it)."""
    key = (photo, size, rotate)
    if key not in _hands:
        image = Image.open(FIXTURES / photo).convert("RGB")
        # The model reads an unmirrored photo's hand as the other one; the
        # engine mirrors every frame, so a photo labelled "Left" as shot is
        # seen as a right hand. The others are flipped here first.
        if legacy_label(photo) == "Right":
            image = ImageOps.mirror(image)
        image = image.resize((size, size))
        if rotate:
            # Mirrored back and forth: the turn is the one the engine sees.
            image = ImageOps.mirror(ImageOps.mirror(image).rotate(rotate))
        _hands[key] = image
    return _hands[key]


def frame_of(photo, size=400, at=(120, 40), rotate=0):
    """A 640 x 480 frame with the photo pasted at `at` (its top left corner,
    in the file's own coordinates: the engine sees the frame mirrored)."""
    if photo is None:
        return Image.new("RGB", (WIDTH, HEIGHT), BACKGROUND)
    image = hand_image(photo, size, rotate)
    # A plain background in the photo's own corner colour.
    frame = Image.new("RGB", (WIDTH, HEIGHT), image.getpixel((2, 2)))
    frame.paste(image, at)
    return frame


class Scene:
    """A camera recording built frame by frame at the stand-in's 30 fps."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.count = 0
        self.marks = {}  # name: the number of the frame that follows the mark
        self._last = None  # (key, file) of the last frame written

    def _put(self, key, make):
        self.count += 1
        path = self.folder / self.file_name(self.count)
        if self._last and self._last[0] == key:
            os.link(self._last[1], path)  # a held pose: the same picture again
        else:
            make().save(path, compress_level=1)
        self._last = (key, path)

    def hold(self, photo, seconds, size=400, at=(120, 40), rotate=0):
        """The photo held still (None: an empty scene)."""
        for _ in range(round(seconds * FPS)):
            self._put((photo, size, at, rotate), lambda: frame_of(photo, size, at, rotate))
        return self

    def move(self, photo, seconds, start, end, size=400, rotate=0):
        """The photo moved at an even pace from `start` to `end`, both
        excluded: frames in between only."""
        n = round(seconds * FPS)
        for i in range(1, n + 1):
            f = i / (n + 1)
            at = (round(start[0] + (end[0] - start[0]) * f),
                  round(start[1] + (end[1] - start[1]) * f))
            self._put((photo, size, at, rotate), lambda at=at: frame_of(photo, size, at, rotate))
        return self

    def mark(self, name):
        """Names the point before the next frame (to find when it was played)."""
        self.marks[name] = self.count + 1
        return self

    @staticmethod
    def file_name(number):
        return f"frame_{number:04d}.png"

    @property
    def seconds(self):
        return self.count / FPS

    @property
    def pattern(self):
        return str(self.folder / "frame_%04d.png")


class FrameWatch:
    """When the camera stand-in opened each frame file (monotonic seconds),
    watched with inotify: the engine plays at 30 fps only while the machine
    keeps up, so the tests read its timeline from here, not from the scene."""

    _IN_OPEN, _IN_NONBLOCK, _IN_CLOEXEC = 0x20, 0o4000, 0o2000000

    def __init__(self, folder):
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._fd = self._libc.inotify_init1(self._IN_NONBLOCK | self._IN_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if self._libc.inotify_add_watch(self._fd, os.fsencode(str(folder)), self._IN_OPEN) < 0:
            os.close(self._fd)
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.opened = {}  # file name: first open
        self._lock = threading.Lock()
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while True:
            ready, _, _ = select.select([self._fd, self._stop_r], [], [])
            if self._stop_r in ready:
                return
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                continue
            now = time.monotonic()
            with self._lock:
                at = 0
                while at + 16 <= len(data):
                    _, _, _, size = struct.unpack_from("iIII", data, at)
                    name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
                    self.opened.setdefault(name, now)
                    at += 16 + size

    def read_at(self, number):
        """When the camera played frame `number`, or the first frame after it
        when that one was dropped (a late camera skips overdue frames); None
        before then."""
        with self._lock:
            times = [at for name, at in self.opened.items()
                     if name.startswith("frame_") and int(name[6:10]) >= number]
        return min(times) if times else None

    def close(self):
        os.write(self._stop_w, b"x")
        self._thread.join(5)
        for fd in (self._fd, self._stop_r, self._stop_w):
            os.close(fd)


def write_sequence(folder, plan):
    """plan: (photo or None for an empty scene, seconds) in order."""
    scene = Scene(folder)
    for photo, seconds in plan:
        scene.hold(photo, seconds)
    return scene.pattern


def click_stop_button():
    """Clicks the side rail's stop button, as a user would."""
    found = subprocess.run(["xdotool", "search", "--name", "^Corvanti$"], capture_output=True,
                           text=True, timeout=10).stdout.split()
    assert found, "no side rail on the display"
    info = subprocess.run(["xwininfo", "-id", found[0]], capture_output=True, text=True,
                          timeout=10).stdout
    corner = {}
    for line in info.splitlines():
        if "Absolute upper-left" in line:
            corner[line.split()[2]] = int(line.split()[-1])
    # The button sits at the bottom of the 44 x 216 rail, centred.
    x, y = corner["X:"] + 22, corner["Y:"] + 216 - 34
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "sleep", "0.2", "mousedown", "1",
                    "sleep", "0.1", "mouseup", "1"], check=True, timeout=10)


class Engine:
    """The engine process as the shell starts it: the embedded interpreter
    runs entrypoint.pyc with the ten flags. Its log lines are collected."""

    def __init__(self, pattern, activation, deactivation, mode="navigate", swipe_target="slides",
                 swipe_axis="horizontal", env=None):
        environ = dict(os.environ)
        environ.update({
            "GESTRIX_CAMERA_0": pattern,
            "QT_QPA_PLATFORM": "offscreen",
            "PYTHONPATH": str(ENTRY.parent),
            "PYTHONDONTWRITEBYTECODE": "1",
        })
        environ.update(env or {})
        flags = ["--camera", "0", "--mode", mode, "--swipe-target", swipe_target,
                 "--swipe-axis", swipe_axis, "--zoom-sensitivity", "3",
                 "--drag-sensitivity", "3", "--scroll-sensitivity", "3",
                 "--swipe-sensitivity", "3", "--activation", activation,
                 "--deactivation", deactivation]
        self.lines = []
        self.times = []  # when each log line arrived (monotonic seconds)
        self.stdout = ""
        self._changed = threading.Condition()
        self.proc = subprocess.Popen([str(PYTHON), str(ENTRY), *flags], cwd=ENTRY.parent,
                                     env=environ, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self.times.append(time.monotonic())
                self._changed.notify_all()
        with self._changed:
            self.lines.append(None)  # the end of the log
            self._changed.notify_all()

    def wait_for(self, check, timeout):
        """Waits until check(lines) holds or the log ends; its last answer."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                done = check(self.lines)
                if done or (self.lines and self.lines[-1] is None):
                    return done
                left = deadline - time.monotonic()
                if left <= 0:
                    return done
                self._changed.wait(left)

    def stop(self):
        """Stops the engine with the rail's button; its exit code."""
        if self.proc.poll() is None:
            click_stop_button()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stdout = self.proc.stdout.read()
        self._reader.join(5)
        return self.proc.returncode

    def log(self):
        return [l for l in self.lines if l is not None]


def run_engine(pattern, activation, deactivation, until, timeout=90, **kwargs):
    """Runs the engine until a log line holds `until` (or the camera goes
    silent), then stops it: (exit code, log lines, standard output)."""
    engine = Engine(pattern, activation, deactivation, **kwargs)
    engine.wait_for(lambda lines: any(l and (until in l or "Camera stopped delivering frames" in l)
                                      for l in lines), timeout)
    rc = engine.stop()
    return rc, engine.log(), engine.stdout


def in_order(lines, wanted):
    """The positions of the wanted messages, each after the one before."""
    at, found = 0, []
    for text in wanted:
        for i in range(at, len(lines)):
            if lines[i] == "INFO: " + text:
                found.append(i)
                at = i + 1
                break
        else:
            pytest.fail(f"{text!r} not logged after line {at}:\n" + "\n".join(lines))
    return found


class Recording:
    """What one engine run left: exit code, log lines and X events, each with
    its arrival time, and when the camera played each frame (all in
    time.monotonic() seconds of this process)."""

    def __init__(self, rc, lines, line_times, events, event_times, frames):
        self.rc, self.lines, self.line_times = rc, lines, line_times
        self.events, self.event_times = events, event_times
        self.frames = frames

    def logged_at(self, text):
        """When the first log line "INFO: text" arrived."""
        for line, at in zip(self.lines, self.line_times):
            if line == "INFO: " + text:
                return at
        pytest.fail(f"{text!r} not logged:\n" + "\n".join(self.lines))

    def played_at(self, scene, mark):
        """When the camera played the first frame from the scene's mark on."""
        at = self.frames.read_at(scene.marks[mark])
        assert at is not None, f"the camera never played the frame after {mark!r}"
        return at


def record(scene, mode, activation="palm_hold", deactivation="pinky_hold", margin=1.0,
           **kwargs):
    """Plays the scene to the engine in the given mode and records what reached
    the X server meanwhile, shutdown included, as a Recording. The click on the
    rail's stop button is left out. The engine is stopped `margin` seconds
    after the camera played the last frame. The stand-in keeps the scene's
    timeline as a camera would, dropping the frames a loaded machine reads
    too late: a scene's phases last as long as written, in fewer frames, so
    they leave a slow engine some room."""
    import osbackend_recorder

    recorder = osbackend_recorder.Recorder()
    recorder.start()
    frames = FrameWatch(scene.folder)
    engine = Engine(scene.pattern, activation, deactivation, mode=mode, **kwargs)
    try:
        deadline = time.monotonic() + 60 + 4 * scene.seconds
        while time.monotonic() < deadline:
            # Collected as they come, so that each event has its own time.
            recorder.sync()
            last = frames.read_at(scene.count)
            if last is not None and time.monotonic() >= last + margin:
                break
            silent = engine.wait_for(lambda lines: any(l and "Camera stopped delivering frames" in l
                                                       for l in lines), 0.05)
            if silent or engine.proc.poll() is not None:
                break
    finally:
        rc = engine.stop()
        events = recorder.stop()
        times = recorder.times
        frames.close()
    kept = [(e, t) for e, t in zip(events, times) if e not in ("button_down 1", "button_up 1")]
    return Recording(rc, engine.log(), engine.times[:len(engine.log())],
                     [e for e, _ in kept], [t for _, t in kept], frames)


def record_engine(scene, mode, **kwargs):
    """record() as (exit code, log lines, event lines)."""
    run = record(scene, mode, **kwargs)
    return run.rc, run.lines, run.events


def notch_runs(events):
    """Wheel events as runs of one button: [(button, notches)], checking that
    every notch is a press and a release."""
    runs = []
    assert len(events) % 2 == 0, events
    for down, up in zip(events[::2], events[1::2]):
        kind, button = down.split()
        assert kind == "button_down" and up == f"button_up {button}", events
        if runs and runs[-1][0] == int(button):
            runs[-1] = (int(button), runs[-1][1] + 1)
        else:
            runs.append((int(button), 1))
    return runs
