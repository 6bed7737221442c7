"""The launcher window as the README shows it: its snippet, taken from
README.md, run as the README says (the interpreter and folder it names), in
an environment that points nowhere else, opens the window; closed, the host
ends cleanly."""

import os
import pathlib
import re
import subprocess
import time

import pytest
from PIL import Image

from feedback_support import screenshot, x11

SOURCE = pathlib.Path(os.environ["GESTRIX_SOURCE_DIR"])
BUILD = pathlib.Path(os.environ["GESTRIX_RESOURCES"]).parent
TITLE = "Corvanti AI Desktop"


def launcher_section():
    text = (SOURCE / "README.md").read_text()
    start = text.index("\n## The launcher window\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def code_blocks(section, language):
    return re.findall(rf"^```{language}\n(.*?)^```$", section, re.M | re.S)


def how_to_run(section):
    """The folder and the interpreter that the README's shell lines name."""
    (lines,) = code_blocks(section, "sh")
    commands = [line.split("#")[0].split() for line in lines.splitlines()]
    commands = [c for c in commands if c]
    assert commands[0][0] == "cd", lines
    folder, interpreter = commands[0][1], commands[1][0]
    # The README speaks of the default build folder; the build under test may
    # lie elsewhere.
    assert folder.startswith("build/"), folder
    return BUILD / folder.removeprefix("build/"), interpreter


def window_named(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           capture_output=True, text=True, timeout=10).stdout.split()
    return int(found[0]) if found else None


def test_the_readme_snippet_opens_the_launcher_as_written(tmp_path):
    section = launcher_section()
    (snippet,) = code_blocks(section, "python")
    assert "create_labeled_inputs(root)" in snippet
    folder, interpreter = how_to_run(section)

    # The logo it looks for lies there, at a size its twelfth fits the header.
    logo = folder / "Logo1.png"
    assert logo.is_file(), f"no {logo}"
    with Image.open(logo) as image:
        assert image.format == "PNG"
        shown = (-(-image.width // 12), -(-image.height // 12))
    assert 24 <= shown[1] <= 64 and shown[0] <= 120, shown

    # Nothing from the test run's own set-up: no module path, no decoder
    # limits, no camera stand-in.
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME") and not k.startswith(("OPENCV_", "GESTRIX_"))}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    # The lines given to the interpreter's input, as typed or pasted.
    lines = tmp_path / "typed.py"
    lines.write_text(snippet)
    with lines.open() as typed:
        host = subprocess.Popen([interpreter], cwd=folder, env=env, stdin=typed,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        window = None
        deadline = time.monotonic() + 60
        while window is None and host.poll() is None and time.monotonic() < deadline:
            time.sleep(0.2)
            window = window_named(TITLE)
        if window is None:
            host.kill()
            out, err = host.communicate(timeout=30)
            pytest.fail(f"no launcher window; exit {host.returncode}\n{out}\n{err}")
        time.sleep(1.0)  # drawn, for the screenshot
        screenshot("launcher_readme")
        geometry = subprocess.run(["xdotool", "getwindowgeometry", str(window)],
                                  capture_output=True, text=True, timeout=10).stdout
        size = re.search(r"Geometry: (\d+)x(\d+)", geometry)
        assert size and int(size[1]) >= 660 and int(size[2]) >= 570, geometry
        x11().close(window)
        out, err = host.communicate(timeout=30)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
    assert host.returncode == 0, f"{out}\n{err}"
    assert "Traceback" not in err, err
