"""The engine end to end, as the shell starts it: the embedded interpreter
runs entrypoint.pyc with the ten flags, the camera is a sequence of frames
built from real hand photos (the recorded-camera stand-in), and the real hand
tracker finds the hand. The engine must arm on a held open palm and disarm on
a held pinky."""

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


def legacy_label(photo):
    """The label the landmark model gives the photo as shot."""
    reference = json.loads((FIXTURES / "reference.json").read_text())
    hands = reference["images"][photo]["legacy_complexity0"]["hands"]
    assert len(hands) == 1, photo
    return hands[0]["handedness_label_raw"]


def frame_of(photo):
    """A 640 x 480 frame with the photo on a plain background, arranged so
    that after the engine's mirroring the model labels the hand "Right"."""
    image = Image.open(FIXTURES / photo).convert("RGB")
    # The model reads an unmirrored photo's hand as the other one; the engine
    # mirrors every frame, so a photo labelled "Left" as shot is seen as a
    # right hand. The others are flipped here first.
    if legacy_label(photo) == "Right":
        image = ImageOps.mirror(image)
    image = image.resize((400, 400))
    # A plain background in the photo's own corner colour.
    frame = Image.new("RGB", (640, 480), image.getpixel((2, 2)))
    frame.paste(image, (120, 40))
    return frame


def write_sequence(folder, plan):
    """plan: (photo or None for an empty scene, seconds) in order."""
    n = 0
    for photo, seconds in plan:
        frame = frame_of(photo) if photo else Image.new("RGB", (640, 480), (128, 128, 128))
        for _ in range(int(seconds * FPS)):
            n += 1
            frame.save(folder / f"frame_{n:04d}.png")
    return str(folder / "frame_%04d.png")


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


def run_engine(pattern, activation, deactivation, until, timeout=90):
    env = dict(os.environ)
    env.update({
        "GESTRIX_CAMERA_0": pattern,
        "QT_QPA_PLATFORM": "offscreen",
        "PYTHONPATH": str(ENTRY.parent),
        "PYTHONDONTWRITEBYTECODE": "1",
    })
    flags = ["--camera", "0", "--mode", "navigate", "--swipe-target", "slides",
             "--swipe-axis", "horizontal", "--zoom-sensitivity", "3", "--drag-sensitivity", "3",
             "--scroll-sensitivity", "3", "--swipe-sensitivity", "3",
             "--activation", activation, "--deactivation", deactivation]
    proc = subprocess.Popen([str(PYTHON), str(ENTRY), *flags], cwd=ENTRY.parent, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    done = threading.Event()

    def read():
        for line in proc.stderr:
            lines.append(line.rstrip("\n"))
            if until in line or "Camera stopped delivering frames" in line:
                done.set()
        done.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    done.wait(timeout)
    if proc.poll() is None:
        click_stop_button()
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
    out = proc.stdout.read()
    reader.join(5)
    return proc.returncode, lines, out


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


@pytest.mark.skipif(not PYTHON.exists() or not ENTRY.exists(), reason="resources not built")
@pytest.mark.skipif(not shutil.which("xdotool") or not shutil.which("xwininfo"),
                    reason="xdotool and xwininfo click the rail")
@pytest.mark.skipif(not any((RESOURCES / "models").glob("*.tflite")),
                    reason="the hand tracker's models are not built")
def test_a_held_palm_arms_and_a_held_pinky_disarms(tmp_path):
    pattern = write_sequence(tmp_path, [
        (None, 0.5),
        ("open_palm__hagrid_palm.jpg", 3.5),
        ("pinky_only__hagrid_pinkie.jpg", 3.5),
    ])
    rc, lines, _ = run_engine(pattern, "palm_hold", "pinky_hold",
                              until="Deactivated via")
    in_order(lines, [
        "Activation gesture:   Hold an open palm",
        "Deactivation gesture: Hold pinky out",
        "activation: hold started",
        "activation: completed",
        "▶️  Activated via 'Hold an open palm'",
        "⏹️  Deactivated via 'Hold pinky out'",
        "Stop requested from the side rail",
        "Stopping: rail stop button",
    ])
    assert rc == 0, "\n".join(lines)
