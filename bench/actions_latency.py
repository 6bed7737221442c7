"""Latency of the gesture actions, from the frame that completes a gesture to
its first event at a raw-event recorder on the X server. Prints medians and
the recorded event lines; never fails on time.

    scripts/with-display /usr/bin/python3 bench/actions_latency.py [--repeat N]

The engine runs in this process (HandGestureController, the real tracker,
the XTest sink), its camera a recording of real hand photos played by the
camera stand-in at 30 frames a second. The controller is armed through its
face. For each event the frame is the last one the pipeline began before the
event arrived: the figure holds the landmark model, the finger detector (for
pan and scroll), the gesture logic and the X round trip, but not the wait in
the frame queue (at most one frame period, 33 ms, at the camera's side).

Pinch zoom has no photo of its pose: it is timed from the dispatch call
(update_continuous_gestures with built landmarks) to the event, and so is a
pan step for comparison, which shows the share of the pipeline."""

import argparse
import gc
import logging
import os
import statistics
import sys
import tempfile
import threading
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("GESTRIX_BUILD_DIR", ROOT / "build"))
os.environ.setdefault("GESTRIX_RESOURCES", str(BUILD / "resources"))
os.environ.setdefault("GESTRIX_FIXTURES", str(ROOT / "tests" / "fixtures" / "hands"))
sys.path.insert(0, str(BUILD / "resources" / "python"))
sys.path.insert(0, str(ROOT / "tests" / "display"))

import gestrix  # noqa: E402
from PIL import Image  # noqa: E402
import osbackend_recorder  # noqa: E402
from engine_support import Scene  # noqa: E402

PALM = "open_palm__hagrid_palm.jpg"
FIST = "fist__hagrid_fist.jpg"


class Listener:
    """A recorder on its own thread, reading events as they arrive."""

    def __init__(self):
        self._stop = threading.Event()
        self._ready = threading.Event()
        self.lines, self.times = [], []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait(10)

    def _run(self):
        rec = osbackend_recorder.Recorder()
        rec.start()
        self._ready.set()
        count = 0
        while not self._stop.is_set():
            if rec.wait_for(count + 1, 0.05):
                count = len(rec.lines)
        rec.stop()
        self.lines, self.times = rec.lines, rec.times

    def close(self):
        self._stop.set()
        self._thread.join(10)


def play(scene, controller, extra=0.5):
    """Runs the pipeline over the scene; the start times of the frames it
    processed, and the events with their arrival times."""
    listener = Listener()
    starts = []
    end = time.monotonic() + scene.seconds + extra + 1.0
    try:
        while time.monotonic() < end:
            t = time.monotonic()
            if controller.process_frame() is not None:
                starts.append(t)
    finally:
        listener.close()
    return starts, list(zip(listener.lines, listener.times))


def first_event_latencies(starts, events):
    """Milliseconds from each frame's start to the first event it caused."""
    out, seen = [], set()
    for line, arrived in events:
        frame = max((s for s in starts if s <= arrived), default=None)
        if frame is not None and frame not in seen:
            seen.add(frame)
            out.append((arrived - frame) * 1000.0)
    return out


def make_controller(pattern, mode):
    # One controller at a time: one made without a Tk root of the host's
    # shares the hidden root of the one before, which takes it along when it
    # goes.
    gc.collect()
    os.environ["GESTRIX_CAMERA_0"] = pattern
    c = gestrix.HandGestureController(control_mode=mode, activation="palm_hold",
                                      deactivation="pinky_hold")
    c.controller_active = True
    return c


def swipe_scene(folder, repeat):
    size, y = 240, 120
    left, right = (20, y), (380, y)
    scene = Scene(folder).hold(PALM, 1.0, size, left)
    for _ in range(repeat):
        # Right to left (as the engine sees it) with the thumb up: forward.
        scene.hold(PALM, 0.5, size, left).move(PALM, 0.3, left, right, size)
        # Held, then back slowly (the thumb up that way is no swipe).
        scene.hold(PALM, 1.0, size, right).move(PALM, 0.8, right, left, size)
    return scene


def pan_scene(folder, repeat):
    size, a, b = 240, (300, 60), (100, 200)
    scene = Scene(folder).hold(FIST, 0.6, size, a)
    for _ in range(max(1, repeat // 4)):
        scene.move(FIST, 0.6, a, b, size).move(FIST, 0.6, b, a, size)
    return scene


def scroll_scene(folder, repeat):
    scene = Scene(folder).hold(PALM, 0.5)
    for _ in range(max(1, repeat // 4)):
        scene.hold(PALM, 0.6).hold(FIST, 0.6)
    return scene


def hand(pinch, x=0.5, y=0.8):
    p = [types.SimpleNamespace(x=x, y=y - 0.1) for _ in range(21)]
    p[0] = types.SimpleNamespace(x=x, y=y)
    p[9] = types.SimpleNamespace(x=x, y=y - 0.2)
    p[4] = types.SimpleNamespace(x=x - 0.1, y=y - 0.15)
    p[8] = types.SimpleNamespace(x=x - 0.1 + pinch * 0.2, y=y - 0.15)
    return types.SimpleNamespace(landmark=p)


def dispatch_latencies(controller, frames, repeat):
    """Milliseconds from dispatch calls to their first event; the lines."""
    listener = Listener()
    calls = []
    try:
        for fingers, landmarks, pause in frames(repeat):
            calls.append(time.monotonic())
            controller.update_continuous_gestures(fingers, landmarks)
            time.sleep(pause)
        time.sleep(0.2)
        calls.append(time.monotonic())
        controller.release_synthetic_input()
        time.sleep(0.2)
    finally:
        listener.close()
    events = list(zip(listener.lines, listener.times))
    return first_event_latencies(calls, events), events


def zoom_frames(repeat):
    zoom = [1, 1, 0, 0, 0]
    for _ in range(3):
        yield zoom, hand(0.40), 0.0
    width = 0.40
    for _ in range(repeat):
        width *= 1.15
        yield zoom, hand(width), 0.12


def pan_frames(repeat):
    fist = [0, 0, 0, 0, 0]
    for _ in range(3):
        yield fist, hand(0.3), 0.0
    for i in range(repeat):
        # To and fro by 0.04 of the frame width: three notches across each time.
        yield fist, hand(0.3, x=0.54 if i % 2 == 0 else 0.5), 0.05


def summary(name, latencies, events, show=8):
    lines = [line for line, _ in events]
    if not latencies:
        print(f"{name:<38} no events")
        return
    if len(latencies) > 1:
        q = statistics.quantiles(latencies, n=10, method="inclusive")
    else:
        q = latencies * 9
    print(f"{name:<38} median {statistics.median(latencies):6.1f} ms   p90 {q[8]:6.1f} ms   "
          f"min {min(latencies):6.1f}   max {max(latencies):6.1f}   (n={len(latencies)})")
    print(f"{'':<38} events: {len(lines)}, first: {lines[:show]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=10, help="gestures per kind (default 10)")
    args = parser.parse_args()
    logging.getLogger().setLevel(logging.WARNING)

    print("gesture actions: frame (or dispatch call) -> first event at a raw-event recorder")
    with tempfile.TemporaryDirectory() as tmp:
        for name, mode, make, prepare in [
            ("swipe (frame -> key)", "swipe", swipe_scene, None),
            ("fist pan (frame -> notch)", "navigate", pan_scene, None),
            ("pose scroll (frame -> notch)", "scroll", scroll_scene,
             lambda c: setattr(c, "scroll_on", True)),
        ]:
            folder = Path(tmp) / mode
            folder.mkdir()
            scene = make(folder, args.repeat)
            c = make_controller(scene.pattern, mode)
            if prepare:
                prepare(c)
            starts, events = play(scene, c)
            frame_ms = [(b - a) * 1000.0 for a, b in zip(starts, starts[1:])]
            summary(name, first_event_latencies(starts, events), events)
            print(f"{'':<38} frames processed: {len(starts)}, median spacing "
                  f"{statistics.median(frame_ms):.1f} ms")
            c.release_synthetic_input()
            del c

        folder = Path(tmp) / "face"
        folder.mkdir()
        Image.new("RGB", (640, 480), (80, 80, 80)).save(folder / "frame_001.png")
        c = make_controller(str(folder / "frame_%03d.png"), "navigate")
        latencies, events = dispatch_latencies(c, zoom_frames, args.repeat * 2)
        summary("pinch zoom (dispatch -> notch)", latencies, events)
        del c
        c = make_controller(str(folder / "frame_%03d.png"), "navigate")
        latencies, events = dispatch_latencies(c, pan_frames, args.repeat * 4)
        summary("fist pan (dispatch -> notch)", latencies, events)


if __name__ == "__main__":
    main()
