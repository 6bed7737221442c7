"""The engine process's entry: the embedded interpreter runs entrypoint.pyc
with the engine's flags."""

import os
import subprocess
from pathlib import Path

RESOURCES = Path(os.environ["GESTRIX_RESOURCES"])
PYTHON = RESOURCES / "python-embed" / "bin" / "python3"
ENTRY = RESOURCES / "python" / "entrypoint.pyc"
FLAGS = ["--camera", "--mode", "--swipe-target", "--swipe-axis", "--zoom-sensitivity",
         "--drag-sensitivity", "--scroll-sensitivity", "--swipe-sensitivity", "--activation",
         "--deactivation"]


def run(*args, env=None):
    base = {k: v for k, v in os.environ.items()
            if not k.startswith("GESTRIX_CAMERA_") and k != "DISPLAY"}
    base.update(env or {})
    return subprocess.run([str(PYTHON), str(ENTRY), *args], cwd=ENTRY.parent, env=base,
                          capture_output=True, text=True, timeout=60)


def test_the_embedded_interpreter_sees_the_system_packages():
    proc = subprocess.run([str(PYTHON), "-c", "import sys, numpy, tkinter; print(sys.prefix)"],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert Path(proc.stdout.strip()) == RESOURCES / "python-embed"


def test_the_ten_flags_are_offered_in_order():
    proc = run("--help")
    assert proc.returncode == 0
    positions = [proc.stdout.index(flag + " ") for flag in FLAGS]
    assert positions == sorted(positions)


def test_a_camera_id_that_is_no_number_is_refused_clearly():
    proc = run("--camera", "front")
    assert proc.returncode == 2
    assert "argument --camera: invalid int value: 'front'" in proc.stderr


def test_a_camera_that_never_opens_ends_the_process_at_once(tmp_path):
    proc = run("--camera", "1", "--mode", "swipe", "--zoom-sensitivity", "9",
               env={"GESTRIX_CAMERA_1": str(tmp_path / "missing.mp4")})
    assert proc.returncode == 0
    # No display for the error box: its text goes to standard output.
    assert "Camera Error: Cannot access camera." in proc.stdout
    lines = proc.stderr.splitlines()
    assert lines[-2].startswith("ERROR: Camera unavailable.")
    assert lines[-1] == "ERROR: Not starting: the camera never opened."
