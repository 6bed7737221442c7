"""The engine never outlives the shell, and leaves nothing held: a shell
killed outright takes its engine and the engine's own children along, and
an engine the shell had to kill has its held modifier let go by the shell
(read back from the X server's key state, XQueryKeymap)."""

import os
import signal
import shutil
import time

import pytest

import osbackend
import osbackend_recorder
from shell_support import PROGRAM, RESOURCES, Shell, fake_app, process_alive, wait_until

pytestmark = [
    pytest.mark.skipif(not PROGRAM.exists(), reason="corvanti_desktop is not built"),
    pytest.mark.skipif(not (RESOURCES / "python").is_dir(), reason="resources not built"),
]

# How long the program may take to come up: WebKit starts slowly on a busy machine.
START = 120
CONTROL = "Control_L"


def app_with_engine(folder, script):
    """A copy of the program whose engine is `script` (started by autostart)."""
    program = fake_app(folder)
    interpreter = folder / "Resources" / "python-embed" / "bin" / "python3"
    interpreter.write_text("#!/bin/sh\n" + script)
    return program


@pytest.fixture
def run(tmp_path):
    made = []

    def start(script):
        shell = Shell(tmp_path / "run", program=app_with_engine(tmp_path / "app", script))
        shell.write_settings({"autostart": True})
        made.append(shell)
        return shell.start()

    yield start
    for shell in made:
        shell.stop()


def pid_in(path):
    return int(path.read_text().split()[0]) if path.exists() else None


def test_a_killed_shell_takes_its_engine_and_the_engines_child_along(run):
    shell = run('sleep 60 &\necho $! > "$HOME/child.part"\nmv "$HOME/child.part" "$HOME/child"\n'
                'echo $$ > "$HOME/engine"\nwait\n')
    child_file = shell.home / "child"
    assert wait_until(lambda: child_file.exists() and (shell.home / "engine").exists(), START), \
        shell.log()
    engine, child = pid_in(shell.home / "engine"), pid_in(child_file)
    assert process_alive(engine) and process_alive(child)

    shell.proc.kill()
    shell.proc.wait(10)
    assert wait_until(lambda: not process_alive(engine) and not process_alive(child), 2), \
        (process_alive(engine), process_alive(child))


@pytest.mark.skipif(not shutil.which("python3"), reason="the stand-in engine is Python")
def test_a_force_killed_engine_has_its_held_modifier_released_by_the_shell(run):
    # Holds Control through XTest and ignores the stop, as a hung engine would.
    engine = f"""trap '' TERM
export PYTHONPATH='{RESOURCES / "python"}'
exec /usr/bin/python3 -c '
import os, pathlib, signal, time
import osbackend
signal.signal(signal.SIGTERM, signal.SIG_IGN)
osbackend.key_down("ctrl")
pathlib.Path(os.environ["HOME"], "holding").touch()
time.sleep(120)
'
"""
    assert CONTROL not in osbackend_recorder.held_keys()
    shell = run(engine)
    try:
        assert wait_until((shell.home / "holding").exists, START), shell.log()
        assert CONTROL in osbackend_recorder.held_keys()

        shell.proc.send_signal(signal.SIGTERM)  # quit: stop the engine, then leave
        assert shell.proc.wait(30) == 0
        log = shell.log()
        assert "still running 1500 ms after the stop - killing it" in log, log
        assert "Engine was killed; released the modifier keys it left held: Control_L" in log, log
        assert CONTROL not in osbackend_recorder.held_keys()
    finally:
        if CONTROL in osbackend_recorder.held_keys():
            osbackend.key_up("ctrl")  # the next test starts clean
