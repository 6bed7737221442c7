"""scripts/start as a user meets it where it cannot start the product: it says
why and reports the failure in its exit status. Run from a copy of the script
beside stand-ins for the install and build steps (they are not what is tried
here and take minutes)."""

import os
import shutil
import stat
import subprocess
from pathlib import Path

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
