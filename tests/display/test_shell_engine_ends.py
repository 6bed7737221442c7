"""The engine never outlives the shell, and leaves nothing held: a shell
killed outright takes its engine and the engine's own children along; an
engine the shell had to kill, or that was killed from elsewhere, has its held
modifier let go by the shell, and one that the guard had to kill after the
shell died has it let go by the guard's release step (read back from the X
server's key state, XQueryKeymap)."""

import os
import re
import signal
import shutil
import stat
import subprocess
import time
from pathlib import Path

import pytest

import osbackend
import osbackend_recorder
from shell_support import (LETS_IN_STOP_SIGNALS, PROGRAM, RESOURCES, Shell, fake_app,
                           process_alive, wait_until)

# The shell's grace between its SIGTERM and signal 9, which its guard also
# gives an engine that outlives the shell (seconds).
GUARD_GRACE = 1.5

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
    interpreter.write_text(LETS_IN_STOP_SIGNALS + script)
    return program


@pytest.fixture
def run(tmp_path):
    made = []

    def start(script, folder="app", before=None):
        shell = Shell(tmp_path / "run", program=app_with_engine(tmp_path / folder, script))
        shell.write_settings({"autostart": True})
        made.append(shell)
        if before:
            before(shell)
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
    # They ended on the guard's SIGTERM: past its grace the guard kills
    # nothing and runs no release step, although the orphans may still wait
    # for the init process to reap them (and a release would let go of keys
    # the user holds).
    time.sleep(GUARD_GRACE + 1.0)
    assert "Engine guard" not in shell.log(), shell.log()


# Holds Control through XTest and ignores the stop, as a hung engine would.
HOLDING_ENGINE = f"""trap '' TERM
export PYTHONPATH='{RESOURCES / "python"}'
exec /usr/bin/python3 -c '
import os, pathlib, signal, time
import osbackend
signal.signal(signal.SIGTERM, signal.SIG_IGN)
osbackend.key_down("ctrl")
pathlib.Path(os.environ["HOME"], "holding").write_text(str(os.getpid()))
time.sleep(120)
'
"""


@pytest.fixture
def nothing_held():
    assert CONTROL not in osbackend_recorder.held_keys()
    yield
    if CONTROL in osbackend_recorder.held_keys():
        osbackend.key_up("ctrl")  # the next test starts clean
        pytest.fail("Control was left held on the X server")


@pytest.mark.skipif(not shutil.which("python3"), reason="the stand-in engine is Python")
@pytest.mark.parametrize("signal_number", [signal.SIGKILL, signal.SIGSEGV])
def test_an_engine_killed_from_elsewhere_has_its_held_modifier_released(run, nothing_held,
                                                                       signal_number):
    # A crash, the out-of-memory killer or a user's kill: the engine cannot
    # let go, and the shell did not end it.
    shell = run(HOLDING_ENGINE)
    holding = shell.home / "holding"
    assert wait_until(holding.exists, START), shell.log()
    assert shell.wait_log("Process is still running after 500ms", START), shell.log()
    assert CONTROL in osbackend_recorder.held_keys()
    os.kill(pid_in(holding), signal_number)
    name = signal.Signals(signal_number).name
    released = (f"Engine ended by signal {int(signal_number)} ({name}); "
                f"released the modifier keys it left held: {CONTROL}")
    assert shell.wait_log(released, 10), shell.log()
    assert "Engine exited on its own - telling the panel" in shell.log()
    assert CONTROL not in osbackend_recorder.held_keys()
    shell.stop()
    assert CONTROL not in osbackend_recorder.held_keys()


@pytest.mark.skipif(not shutil.which("python3"), reason="the stand-in engine is Python")
def test_a_shell_killed_while_its_engine_hangs_has_the_guard_release_the_modifier(
        run, nothing_held):
    # Nothing of the shell is left to let go: the engine's guard kills the
    # hung engine after its grace and runs the program's release step.
    shell = run(HOLDING_ENGINE)
    holding = shell.home / "holding"
    assert wait_until(holding.exists, START), shell.log()
    engine = pid_in(holding)
    assert CONTROL in osbackend_recorder.held_keys()
    kill_shell_and_expect_the_guards_release(shell, engine)


def kill_shell_and_expect_the_guards_release(shell, engine):
    """The shell killed outright: its guard ends the engine and lets go of
    the Control key the engine held, and says so in the log."""
    shell.proc.kill()
    shell.proc.wait(10)
    assert wait_until(lambda: not process_alive(engine), 10)
    released = ("Engine guard: the shell had ended and its engine had to be killed; "
                f"released the modifier keys it left held: {CONTROL}")
    assert shell.wait_log(released, 10), shell.log()
    assert CONTROL not in osbackend_recorder.held_keys()


# The shell's log cap (kLogFileLimit) and how far past it a line that no
# console shows may still go (kLogFileAllowance).
LOG_CAP = 8 * 1024 * 1024
LOG_ALLOWANCE = 32 * 1024


@pytest.mark.skipif(not shutil.which("python3"), reason="the stand-in engine is Python")
def test_the_guards_line_reaches_a_full_log_that_cannot_rotate(run, nothing_held):
    # The guard's release step writes to /dev/null for a console: with the
    # log at its cap and a folder at `<log>.1`, the file is its only reader.
    line = b"[2026-01-01 00:00:00.000] [INFO] the user's history\n"
    history = line * ((LOG_CAP - 100) // len(line))
    history += b"." * (LOG_CAP - 10 - len(history) - 1) + b"\n"

    def full_log(shell):
        shell.log_path.write_bytes(history)
        shell.log_path.chmod(0o600)
        Path(f"{shell.log_path}.1").mkdir()

    shell = run(HOLDING_ENGINE, before=full_log)
    holding = shell.home / "holding"
    assert wait_until(holding.exists, START), shell.log()
    engine = pid_in(holding)
    kill_shell_and_expect_the_guards_release(shell, engine)
    kept = shell.log_path.read_bytes()
    assert kept.startswith(history)
    assert LOG_CAP < len(kept) <= LOG_CAP + LOG_ALLOWANCE
    assert Path(f"{shell.log_path}.1").is_dir()


@pytest.mark.skipif(not shutil.which("python3"), reason="the stand-in engine is Python")
@pytest.mark.parametrize("folder, change", [
    ("a=b", None),    # a folder name that reads as an assignment
    ("-x=y", None),   # ... or as an option
    ("app", "replaced"),  # a rebuild or an upgrade renamed another file over the program
    ("app", "deleted"),
])
def test_the_guard_releases_from_any_folder_and_after_the_program_file_changed(
        run, nothing_held, folder, change):
    # The guard runs the file the shell was started from, whatever its path
    # and whatever lies at that path by the time of the kill.
    shell = run(HOLDING_ENGINE, folder)
    holding = shell.home / "holding"
    assert wait_until(holding.exists, START), shell.log()
    engine = pid_in(holding)
    assert CONTROL in osbackend_recorder.held_keys()
    if change == "replaced":
        newer = shell.program.with_name("corvanti_desktop.new")
        newer.write_text(f"#!/bin/sh\ntouch '{shell.home}/newer-program-ran'\n")
        newer.chmod(0o755)
        os.rename(newer, shell.program)
    elif change == "deleted":
        shell.program.unlink()
    kill_shell_and_expect_the_guards_release(shell, engine)
    assert not (shell.home / "newer-program-ran").exists()
    assert "[ERROR]" not in shell.log(), shell.log()


def test_the_environment_turns_on_no_release_step(tmp_path, nothing_held):
    # A variable that once made the program a release step: whoever exports
    # it gets the shell, and the keys the user holds stay held.
    osbackend.key_down("ctrl")
    shell = Shell(tmp_path / "run", env={"CORVANTI_RELEASE_HELD_KEYS": "1"})
    try:
        shell.start()
        assert wait_until(lambda: shell.listening() or shell.proc.poll() is not None, START)
        assert shell.proc.poll() is None, shell.log()
        assert shell.listening(), shell.log()
        assert CONTROL in osbackend_recorder.held_keys()
        assert "Engine guard" not in shell.log(), shell.log()
    finally:
        shell.stop()
        osbackend.key_up("ctrl")


@pytest.mark.skipif(not shutil.which("python3"), reason="the stand-in engine is Python")
def test_a_force_killed_engine_has_its_held_modifier_released_by_the_shell(run):
    engine = HOLDING_ENGINE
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


# Ignores the stop, as a hung engine would, and holds nothing.
HUNG_ENGINE = """trap '' TERM
echo $$ > "$HOME/hung"
exec sleep 120
"""

LINE_START = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[ERROR\] "
AT_LOG = ["the user's own log, readable by all until now", "another user's file", "a link"]


def plant_at_log(at_log, path, victim):
    """What lies at the log's name before the program runs."""
    if at_log == AT_LOG[0]:
        path.write_bytes(b"older line\n")
        path.chmod(0o644)
    elif at_log == AT_LOG[1]:
        if os.geteuid() != 0:
            pytest.skip("only root can give a file away")
        path.write_bytes(b"theirs\n")
        os.chown(path, 65534, 65534)
        path.chmod(0o666)
    else:
        path.symlink_to(victim)


def expect_only_in_the_users_own_log(at_log, path, victim, text):
    """`text` as one [ERROR] line after what the user's own log held, which is
    now private; nothing written into another user's file or through a link."""
    assert victim.read_bytes() == b"theirs\n"
    if at_log == AT_LOG[0]:
        log = path.read_text()
        assert log.startswith("older line\n"), log
        assert len(re.findall("^" + LINE_START + re.escape(text) + "$", log, re.M)) == 1, log
        assert stat.S_IMODE(path.lstat().st_mode) == 0o600
    elif at_log == AT_LOG[1]:
        assert path.read_bytes() == b"theirs\n"
    else:
        assert path.is_symlink()


def guard_of(engine):
    """The pid of the guard of `engine`'s group (/bin/sh -c SCRIPT engine-guard
    GROUP ...), or None."""
    for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            words = cmdline.read_bytes().split(b"\0")
        except OSError:
            continue
        if words[3:5] == [b"engine-guard", str(engine).encode()]:
            return int(cmdline.parent.name)
    return None


@pytest.mark.parametrize("at_log", AT_LOG)
def test_a_release_step_that_cannot_run_is_noted_only_in_the_users_own_log(run, tmp_path, at_log):
    # The guard writes its line where the log's own lines go, by the log's
    # rules, never by opening whatever lies at the log's name then.
    victim = tmp_path / "victim"
    victim.write_bytes(b"theirs\n")
    shell = run(HUNG_ENGINE, before=lambda shell: plant_at_log(at_log, shell.log_path, victim))
    hung = shell.home / "hung"
    assert wait_until(hung.exists, START), shell.log()
    engine = pid_in(hung)
    guard = wait_until(lambda: guard_of(engine), 10)
    assert guard, "no guard for the engine"
    # Without an execute bit (root needs one too) the program cannot run as
    # the release step.
    shell.program.chmod(0o644)
    shell.proc.kill()
    shell.proc.wait(10)
    assert wait_until(lambda: not process_alive(guard), 10)
    assert not process_alive(engine)
    expect_only_in_the_users_own_log(
        at_log, shell.log_path, victim,
        "Engine guard: the release step could not be run (status 126); "
        "keys the engine held may stay down")


def release_step(shell, *words):
    """The program run as the guard runs it after a kill, to its end."""
    return subprocess.run([str(PROGRAM), "--engine-guard-release", *words], env=shell.env,
                          capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize("at_log", AT_LOG)
def test_a_failed_release_step_is_logged_by_the_program_only_into_the_users_own_log(
        tmp_path, at_log):
    # The guard asks the program to log a release step that failed: the line
    # goes through the log's own code.
    shell = Shell(tmp_path / "run")
    victim = tmp_path / "victim"
    victim.write_bytes(b"theirs\n")
    plant_at_log(at_log, shell.log_path, victim)
    done = release_step(shell, "--step-failed", "3")
    assert done.returncode == 0, done.stderr
    expect_only_in_the_users_own_log(
        at_log, shell.log_path, victim,
        "Engine guard: the release step failed (status 3); keys the engine held may stay down")


@pytest.mark.parametrize("words", [
    ["--step-failed"], ["--step-failed", "0"], ["--step-failed", "256"],
    ["--step-failed", "3x"], ["--step-failed", "-3"], ["--step-failed", "+3"],
    ["--step-failed", "3", "4"], ["--now"],
])
def test_the_release_step_refuses_other_words_and_releases_nothing(tmp_path, nothing_held, words):
    shell = Shell(tmp_path / "run")
    osbackend.key_down("ctrl")
    try:
        done = release_step(shell, *words)
        held = osbackend_recorder.held_keys()
    finally:
        osbackend.key_up("ctrl")
    assert done.returncode == 2, (done.returncode, done.stdout, done.stderr)
    assert "--engine-guard-release takes no more words, or --step-failed and the failed " \
           "step's exit status (1 to 255)" in done.stderr
    assert CONTROL in held
    assert not shell.log_path.exists()
