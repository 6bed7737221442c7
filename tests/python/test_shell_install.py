"""cmake --install lays the product out the way the shell looks for the
engine: <prefix>/bin/corvanti_desktop beside <prefix>/Resources with the
entry script, modules and the launcher's logo, the models, and an interpreter folder of its own."""

import os
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ["GESTRIX_RESOURCES"]).parent
PROGRAM = BUILD / "app" / "bin" / "corvanti_desktop"

pytestmark = pytest.mark.skipif(not PROGRAM.exists(), reason="corvanti_desktop is not built")


def test_install_into_a_prefix_gives_a_runnable_product(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                   capture_output=True, timeout=300)
    resources = prefix / "Resources"
    assert (prefix / "bin" / "corvanti_desktop").is_file()
    assert (resources / "python" / "entrypoint.pyc").is_file()
    assert list((resources / "python").glob("gestrix.*.so"))
    # The launcher window's logo, beside the module that looks for it.
    assert (resources / "python" / "Logo1.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    assert list((resources / "models").glob("*.tflite"))
    interpreter = resources / "python-embed" / "bin" / "python3"
    assert interpreter.exists()
    assert not list((resources / "python").glob("osbackend_recorder*"))

    # The installed interpreter, run as the shell runs it, loads the engine
    # from the prefix alone and finds the models beside its modules.
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "GESTRIX_MODELS_DIR", "GESTRIX_RESOURCES")}
    env.update(PYTHONPATH=str(resources / "python"), PYTHONDONTWRITEBYTECODE="1")
    check = subprocess.run(
        [str(interpreter), "-c",
         "import sys, gestrix; print(sys.prefix); print(gestrix.__file__)"],
        cwd=resources / "python", env=env, capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stderr
    prefix_line, module_line = check.stdout.split()
    assert Path(prefix_line) == resources / "python-embed"
    assert Path(module_line).parent == resources / "python"
    flags = subprocess.run([str(interpreter), "entrypoint.pyc", "--help"], cwd=resources / "python",
                           env=env, capture_output=True, text=True, timeout=60)
    assert flags.returncode == 0 and "--swipe-sensitivity" in flags.stdout, flags.stderr

    # The installed program runs from there (here without a display: it says
    # so and fails).
    env.pop("DISPLAY", None)
    env.update(HOME=str(tmp_path), TMPDIR=str(tmp_path), CORVANTI_INSTANCE_PORT="1")
    run = subprocess.run([str(prefix / "bin" / "corvanti_desktop")], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert run.stderr.startswith("Cannot open the X display: DISPLAY is not set")
