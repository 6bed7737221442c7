"""Helpers of the end-to-end engine tests: frame sequences built from the real
hand photos (a pose held, a hand moved across a background) for the
recorded-camera stand-in, and the engine run as the shell runs it."""

import json
import os
import shutil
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
        self._last = None  # (key, file) of the last frame written

    def _put(self, key, make):
        self.count += 1
        path = self.folder / f"frame_{self.count:04d}.png"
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

    @property
    def seconds(self):
        return self.count / FPS

    @property
    def pattern(self):
        return str(self.folder / "frame_%04d.png")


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
        self.stdout = ""
        self.started = None  # when the camera began to play (monotonic seconds)
        self._changed = threading.Condition()
        self.proc = subprocess.Popen([str(PYTHON), str(ENTRY), *flags], cwd=ENTRY.parent,
                                     env=environ, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self._changed:
                if self.started is None and line.startswith("INFO: Camera 0 is played from"):
                    self.started = time.monotonic()
                self.lines.append(line.rstrip("\n"))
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

    def wait_played(self, seconds, timeout=60):
        """Waits until `seconds` of the recording have been played (or the
        camera has gone silent)."""
        self.wait_for(lambda lines: self.started is not None, timeout)
        if self.started is None:
            return False
        self.wait_for(lambda lines: any(l and "Camera stopped delivering frames" in l
                                        for l in lines),
                      max(0.0, self.started + seconds - time.monotonic()))
        return True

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


def record_engine(scene, mode, activation="palm_hold", deactivation="pinky_hold", margin=1.0,
                  **kwargs):
    """Plays the scene to the engine in the given mode and records what reached
    the X server meanwhile, shutdown included: (exit code, log lines, event
    lines). The click on the rail's stop button is left out."""
    import osbackend_recorder

    recorder = osbackend_recorder.Recorder()
    recorder.start()
    engine = Engine(scene.pattern, activation, deactivation, mode=mode, **kwargs)
    try:
        engine.wait_played(scene.seconds + margin)
    finally:
        rc = engine.stop()
        events = recorder.stop()
    events = [e for e in events if e not in ("button_down 1", "button_up 1")]
    return rc, engine.log(), events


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
