"""scripts/start as a user meets it where it cannot start the product: it says
why and reports the failure in its exit status. Run from a copy of the script
beside stand-ins for the install and build steps (they are not what is tried
here and take minutes)."""

import os
import shutil
import socket
import stat
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ["GESTRIX_SOURCE_DIR"])


def start_script_copy(root):
    scripts = root / "scripts"
    scripts.mkdir()
    shutil.copy2(SOURCE / "scripts" / "start", scripts / "start")
    for step in ("bootstrap", "build"):
        stand_in = scripts / step
        stand_in.write_text("#!/bin/sh\nexit 0\n")
        stand_in.chmod(stand_in.stat().st_mode | stat.S_IXUSR)
    return scripts / "start"


def test_without_a_display_start_says_so_and_fails(tmp_path):
    start = start_script_copy(tmp_path)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    for args in ([], ["--engine"]):
        run = subprocess.run([str(start), *args], env=env, capture_output=True, text=True,
                             timeout=60)
        assert run.returncode == 1, (args, run.stdout, run.stderr)
        assert "No X display (DISPLAY is not set)" in run.stderr, (args, run.stderr)
        assert run.stdout == ""


def test_a_display_with_no_x_server_is_named_in_one_line(tmp_path):
    """DISPLAY names a display where no X server runs: after the build, the
    product says so in one line that names the display, and start fails."""
    program = Path(os.environ["GESTRIX_RESOURCES"]).parent / "app" / "bin" / "corvanti_desktop"
    if not program.exists():
        pytest.skip("corvanti_desktop is not built")
    (tmp_path / "clone").mkdir()
    start = start_script_copy(tmp_path / "clone")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    for name in ("home", "tmp", "run"):
        (tmp_path / name).mkdir(mode=0o700)
    env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
    env.update({"DISPLAY": ":31999", "GESTRIX_BUILD_DIR": str(program.parents[2]),
                "HOME": str(tmp_path / "home"), "TMPDIR": str(tmp_path / "tmp"),
                "XDG_RUNTIME_DIR": str(tmp_path / "run"), "CORVANTI_INSTANCE_PORT": str(port)})
    env.pop("GESTRIX_CAMERA_0", None)
    run = subprocess.run([str(start)], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 1, (run.stdout, run.stderr)
    assert run.stdout == ""
    assert run.stderr == ('Cannot open the X display ":31999" - no X server runs there, or it '
                          "does not let this user in\n")
    # Nothing started, so nothing was logged.
    assert list((tmp_path / "tmp").iterdir()) == []
