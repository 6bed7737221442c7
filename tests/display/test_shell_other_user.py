"""The single-instance port as another user of the machine meets it. The
port is every user's and the panel takes the keyboard when it shows: another
user's program that asks the shell to show its panel gets no answer, the
panel stays hidden, the user's own application keeps the keyboard, and the
log barely notices. The user's own second launch still shows the panel, even
while another user floods the port."""

import os
import shutil
import subprocess
import time

import pytest

from shell_support import (PROGRAM, KeyApp, Shell, WebDriver, keyboard_owner, panel_windows,
                           typed_into, wait_until)

pytestmark = [
    pytest.mark.skipif(not PROGRAM.exists(), reason="corvanti_desktop is not built"),
    pytest.mark.skipif(not shutil.which("xdotool"), reason="xdotool finds the windows and types"),
    pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"),
                       reason="another user's program needs root and setpriv"),
]

START = 120

# Another user's program: asks the port to show the panel, five times a
# second, and says what each connection was answered. "wait" keeps the
# connection open for the answer; "leave" closes it right after asking (its
# end is then an orphan, which many kernels list as root's).
ASKER = r"""
import socket, sys, time
port, times, how = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
for _ in range(times):
    answer = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
            connection.sendall(b"show")
            if how == "wait":
                connection.settimeout(3)
                answer = connection.recv(16)
    except (ConnectionResetError, BrokenPipeError):
        pass  # turned away, perhaps before it could ask
    print(answer.decode(errors="replace") or "nothing", flush=True)
    time.sleep(0.2)
"""

ANOTHER_USER = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]

# Another user's flood: connections that ask to show the panel, as fast as
# one process makes them, each let go at once (most of them the kernel drops
# while the listener's queue is full); it says how many it made.
FLOODER = r"""
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
address = ("127.0.0.1", port)
made = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    for _ in range(256):
        connection = socket.socket()
        connection.setblocking(False)
        connection.connect_ex(address)
        try:
            connection.send(b"show")
        except OSError:
            pass
        connection.close()
        made += 1
print(made, flush=True)
"""
FLOODERS = max(2, (os.cpu_count() or 2) // 2)


def port_lines(text):
    """The log's lines about connections on the port."""
    return [line for line in text.splitlines()
            if "Instance:" in line or "instance port" in line or "Another copy" in line]


@pytest.fixture
def app(tmp_path):
    subprocess.run(["xsetroot", "-solid", "#808080"], check=True, timeout=10)
    made = KeyApp(tmp_path, "Notes", "420x300+60+80")
    yield made
    made.close()


@pytest.fixture
def shell(tmp_path):
    run = Shell(tmp_path / "shell")
    yield run
    run.stop()


@pytest.mark.parametrize("how", ["wait", "leave"])
def test_another_users_show_requests_are_not_answered_and_raise_nothing(app, shell, how):
    app.take_keyboard()
    assert typed_into(app, "a")
    shell.start()
    assert shell.wait_log("Panel page loaded: ", START), shell.log()
    assert shell.listening()
    app.take_keyboard()
    time.sleep(1.0)  # the start's own lines (the camera check) are written
    before = shell.log()

    asker = subprocess.Popen([*ANOTHER_USER, "/usr/bin/python3", "-c", ASKER, str(shell.port),
                              "10", how], stdout=subprocess.PIPE, text=True)
    samples = []
    while asker.poll() is None:
        samples.append((bool(panel_windows()), keyboard_owner()))
        time.sleep(0.1)
    answers, _ = asker.communicate(30)
    assert asker.returncode == 0
    assert answers.splitlines() == ["nothing"] * 10, answers
    # The panel never mapped and the application kept the keyboard.
    time.sleep(0.5)
    samples.append((bool(panel_windows()), keyboard_owner()))
    assert all(sample == (False, "Notes") for sample in samples), samples
    assert typed_into(app, "b")
    assert app.keys() == ["a", "b"]

    after = shell.log()
    assert after.startswith(before)
    added = port_lines(after[len(before):])
    assert 1 <= len(added) <= 2, added
    assert "a connection of another user" in added[0], added
    assert "Another copy was opened" not in after

    # The user's own second launch is still answered and shows the panel.
    second = shell.run_again()
    assert second.returncode == 0, second.stderr
    assert second.stdout == "Corvanti AI is already running - asked it to show its panel\n"
    assert wait_until(panel_windows, 20), shell.log()
    assert shell.wait_log("Another copy was opened - showing the panel", 10)


@pytest.mark.skipif(not shutil.which("WebKitWebDriver"),
                    reason="WebKitWebDriver (webkit2gtk-driver) drives the page")
def test_another_users_flood_keeps_neither_the_page_nor_a_second_launch_waiting(tmp_path):
    shell = Shell(tmp_path / "shell")
    driver = WebDriver(PROGRAM, shell.env)
    flood = []
    try:
        assert shell.wait_log("Panel page loaded: ", START), shell.log()
        assert wait_until(shell.listening, 20)
        time.sleep(1.0)  # the start's own lines (the camera check) are written
        before = shell.log()

        # Longer than a second launch's patience and the page's commands
        # after it: both run under the flood.
        seconds = 24
        begun = time.monotonic()
        flood = [subprocess.Popen([*ANOTHER_USER, "/usr/bin/python3", "-c", FLOODER,
                                   str(shell.port), str(seconds)],
                                  stdout=subprocess.PIPE, text=True) for _ in range(FLOODERS)]
        time.sleep(1.0)  # the listener's queue is full by now
        asked = time.monotonic()
        second = subprocess.run([str(shell.program)], env=shell.env, capture_output=True,
                                text=True, timeout=60)
        launch = time.monotonic() - asked
        assert all(flooder.poll() is None for flooder in flood), "the flood ended first"

        # The page's commands (a click in the panel) are answered; how long
        # each took is a figure, never a verdict.
        waits = []
        while not waits or time.monotonic() - begun < seconds - 4:
            asked = time.monotonic()
            assert "ok" in driver.invoke("get_log_path")
            waits.append(time.monotonic() - asked)
        made = sum(int(flooder.communicate(60)[0] or 0) for flooder in flood)
        flooded = time.monotonic() - begun
        waits.sort()
        print(f"flood of another user: {FLOODERS} processes, {made / flooded:.0f} connections a "
              f"second; the second launch took {launch:.1f} s and ended {second.returncode}; "
              f"page commands answered in {1000 * waits[len(waits) // 2]:.0f} ms (median of "
              f"{len(waits)}), at most {1000 * waits[-1]:.0f} ms")

        assert second.returncode == 0, (second.stdout, second.stderr)
        assert second.stdout == "Corvanti AI is already running - asked it to show its panel\n"
        assert wait_until(panel_windows, 20), shell.log()
        added = port_lines(shell.log()[len(before):])
        assert sum("Another copy was opened" in line for line in added) == 1, added
        assert 1 <= sum("of another user" in line or "other users" in line
                        for line in added) <= 2, added
    finally:
        for flooder in flood:
            if flooder.poll() is None:
                flooder.kill()
                flooder.wait(10)
        driver.close()
