"""The desktop shell as users run it, on a real X server with the real
WebKit: start-up, the panel page served from the program, the second launch,
autostart spawning the engine, commands and events through the page's bridge
(driven by WebKit's WebDriver), and the whole product on a recorded camera."""

import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from shell_support import (PAGE_BUILT_IN, PROGRAM, Shell, WebDriver, fake_app, free_port,
                           process_alive, screenshot, start_tray_host, stop_tray_host,
                           tray_choose, visible_windows, wait_until, window_geometry, xprop)

pytestmark = [
    pytest.mark.skipif(not PROGRAM.exists(), reason="corvanti_desktop is not built"),
    pytest.mark.skipif(not shutil.which("xdotool"), reason="xdotool finds the windows"),
]
needs_page = pytest.mark.skipif(not PAGE_BUILT_IN, reason="the panel page is not in the build")
needs_driver = pytest.mark.skipif(not shutil.which("WebKitWebDriver"),
                                  reason="WebKitWebDriver (webkit2gtk-driver) is missing")

# How long the program may take to come up: WebKit starts slowly on a busy machine.
START = 120

BANNER = ["=" * 40, "    CORVANTI AI APPLICATION STARTING    ", "=" * 40]


def log_messages(text):
    """The message part of each log line."""
    return [re.sub(r"^\[[^]]*\] \[[^]]*\] ", "", line) for line in text.splitlines()]


@pytest.fixture
def shell(tmp_path):
    shells = []

    def make(**kwargs):
        made = Shell(tmp_path / f"run{len(shells)}", **kwargs)
        shells.append(made)
        return made

    yield make
    for made in shells:
        made.stop()


def test_start_up_second_launch_raises_the_centred_panel(shell):
    first = shell().start()
    assert wait_until(first.listening, START), first.log()
    # Hidden at start: nothing shows until asked.
    time.sleep(0.5)
    assert not visible_windows("^Corvanti AI$")

    # Clients that connect and say nothing do not keep the second launch out.
    idle = [socket.create_connection(("127.0.0.1", first.port)) for _ in range(2)]
    try:
        second = first.run_again()
    finally:
        for connection in idle:
            connection.close()
    assert second.returncode == 0, second.stderr
    assert second.stdout == "Corvanti AI is already running - asked it to show its panel\n"
    assert first.wait_log("Another copy was opened - showing the panel"), first.log()

    windows = wait_until(lambda: visible_windows("^Corvanti AI$"), 20)
    assert len(windows) == 1
    x, y, width, height = window_geometry(windows[0])
    assert (width, height) == (380, 620)
    # Centred on the 1440 x 900 screen.
    assert abs(x + width / 2 - 720) <= 2 and abs(y + height / 2 - 450) <= 30, (x, y)
    props = xprop(windows[0], "_NET_WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_DESKTOP")
    assert "_NET_WM_STATE_ABOVE" in props and "_NET_WM_STATE_SKIP_TASKBAR" in props, props
    assert "_NET_WM_WINDOW_TYPE_UTILITY" in props, props
    assert "4294967295" in props, props  # every desktop
    screenshot("panel-second-launch", painted=windows[0])

    # The second copy wrote nothing into the log; the banner opens it.
    messages = log_messages(first.log())
    assert messages[:3] == BANNER
    assert messages.count(BANNER[1]) == 1
    assert first.proc.poll() is None


def test_a_port_held_by_another_program(shell):
    """The lock, not the port, makes a copy the first: a silent program on the
    port neither keeps the shell from starting nor lets a second copy in."""
    squatter = socket.socket()
    squatter.bind(("127.0.0.1", 0))
    squatter.listen(8)  # never accepts, never answers
    try:
        first = shell(port=squatter.getsockname()[1]).start()
        assert first.wait_log("[ERROR] Instance: Could not listen for show requests: "
                              "Address already in use", START), first.log()
        # No second launch can reach it, so its panel opens at once.
        windows = wait_until(lambda: visible_windows("^Corvanti AI$"), 30)
        assert len(windows) == 1, first.log()

        second = first.run_again()
        assert second.returncode == 1
        assert second.stderr == ("Corvanti AI is already running but did not answer - open its "
                                 "panel from its tray icon\n")
        assert first.proc.poll() is None
        assert log_messages(first.log()).count(BANNER[1]) == 1
    finally:
        squatter.close()


# A program that answers "ok" on the port as a running copy does, and says
# on its standard output what each client asked.
OK_ANSWERER = """
import socket, sys
server = socket.socket()
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(8)
print("listening", flush=True)
while True:
    client, _ = server.accept()
    client.sendall(b"ok")
    client.settimeout(2)
    try:
        asked = client.recv(4)
    except OSError:
        asked = b""
    print("asked", asked.decode(errors="replace") or "nothing", flush=True)
    client.close()
"""


def ok_answerer(port, as_nobody):
    command = ["/usr/bin/python3", "-c", OK_ANSWERER, str(port)]
    if as_nobody:
        command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command]
    answerer = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    assert answerer.stdout.readline() == "listening\n"
    return answerer


def stop_answerer(answerer):
    """Ends it; what the clients asked it."""
    answerer.terminate()
    out, _ = answerer.communicate(10)
    return out.splitlines()


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"),
                    reason="another user's program needs root and setpriv")
def test_another_users_program_answering_on_the_port_does_not_stop_this_copy(shell):
    """The port is every user's. Another user's program there that answers
    "ok" (another user's shell) is not this user's copy: it is not asked to
    show anything, this copy starts and runs beside it and logs whose the
    port is, and a second launch of this user's is not sent over to it."""
    port = free_port()
    answerer = ok_answerer(port, as_nobody=True)
    try:
        first = shell(port=port).start()
        assert first.wait_log("[ERROR] Instance: Could not listen for show requests: "
                              "Address already in use", START), first.log()
        assert (f"[INFO] Instance: the program on port {port} is another user's (user id 65534), "
                "not a copy of this user's - this copy runs") in first.log()
        assert first.proc.poll() is None
        # Nobody else can reach it, so its panel shows at once.
        windows = wait_until(lambda: visible_windows("^Corvanti AI$"), 30)
        assert len(windows) == 1, first.log()

        # The second launch says whose the port is, and how to choose another.
        second = first.run_again()
        assert second.returncode == 1
        assert second.stderr == ("Corvanti AI is already running but another user's program "
                                 "holds its port - open its panel from its tray icon; the "
                                 "environment variable CORVANTI_INSTANCE_PORT chooses another "
                                 "port\n")
        assert first.proc.poll() is None
    finally:
        asked = stop_answerer(answerer)
    # Connected to and left at once: never asked to show its panel.
    assert asked and all(line == "asked nothing" for line in asked), asked


def test_this_users_program_answering_on_the_port_is_a_running_copy(shell):
    """A listener of this user's that answers "ok" is taken for this user's
    running copy: it is asked to show its panel, and the launch ends."""
    port = free_port()
    answerer = ok_answerer(port, as_nobody=False)
    try:
        run = shell(port=port)
        result = run.run_again()
    finally:
        asked = stop_answerer(answerer)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Corvanti AI is already running - asked it to show its panel\n"
    assert asked == ["asked show"]
    assert run.log() == ""


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a file away")
def test_another_users_log_in_a_shared_temporary_folder(shell, tmp_path):
    """Another user's corvanti_debug.log in a temporary folder everybody
    writes to (as /tmp): this user gets a log of their own there, named on
    the console, and no complaint; the other user's file stays as it was."""
    shared = tmp_path / "shared-tmp"
    shared.mkdir()
    shared.chmod(0o1777)
    theirs = shared / "corvanti_debug.log"
    theirs.write_text("theirs\n")
    os.chown(theirs, 65534, 65534)
    # And a link planted under this user's name, to a file of this user's.
    victim = tmp_path / "victim"
    victim.write_text("untouched\n")
    planted = shared / f"corvanti_debug-{os.geteuid()}.log"

    for case in ("free", "planted link"):
        if case == "planted link":
            planted.symlink_to(victim)
        run = shell(env={"TMPDIR": str(shared)}).start()
        try:
            assert wait_until(run.listening, START)
            time.sleep(1)
        finally:
            run.stop()
        out, err = run.proc.stdout.read(), run.proc.stderr.read()
        where = f'📝 Log file location: "{planted}"\n'
        assert where in out and where in err, (case, out, err)
        if case == "free":
            assert "Failed to open log file" not in err, err
            messages = log_messages(planted.read_text())
            assert messages[:3] == BANNER
        else:
            # Never followed: said once, and the console still has every line.
            assert err.count("Failed to open log file") == 1, err
            assert victim.read_text() == "untouched\n"
            assert "[INFO] Quit requested by a signal" in out
        assert theirs.read_text() == "theirs\n"
        if case == "free":
            planted.unlink()


def test_a_deleted_lock_file_lets_no_second_copy_in(shell):
    """A cleaner of the runtime folder (or a user) deletes the lock file of a
    running copy: a second launch still finds it on the port, asks it to show
    its panel and ends; the running copy makes its lock file again. The file
    carries the sticky bit the runtime folder's cleaning spares."""
    first = shell().start()
    assert wait_until(first.listening, START), first.log()
    lock = first.runtime / "corvanti_desktop.lock"
    assert lock.stat().st_mode & 0o7777 == 0o1600
    lock.unlink()

    second = first.run_again()
    assert second.returncode == 0, second.stderr
    assert second.stdout == "Corvanti AI is already running - asked it to show its panel\n"
    assert first.wait_log("Another copy was opened - showing the panel"), first.log()
    assert first.proc.poll() is None
    assert log_messages(first.log()).count(BANNER[1]) == 1


def test_what_killed_saves_left_behind_goes_at_start(shell):
    """Temporary files of saves whose process is gone are removed at start;
    a live process's, a fresh one and other files stay."""
    made = shell()
    gone = subprocess.Popen(["true"])
    gone.wait()
    stale = made.home / f".corvanti_settings.json.tmp-{gone.pid}-0"
    live = made.home / f".corvanti_settings.json.tmp-{os.getpid()}-0"
    other = made.home / f"notes.txt.tmp-{gone.pid}-0"
    fresh = made.home / f".corvanti_settings.json.tmp-{gone.pid}-1"
    for path in (stale, live, other, fresh):
        path.write_text("{")
    # A killed save's file is older than a minute by the next start; a newer
    # one may be a live save on another machine sharing the home folder.
    for path in (stale, live, other):
        os.utime(path, (time.time() - 600, time.time() - 600))
    made.start()
    assert wait_until(made.listening, START), made.log()
    assert not stale.exists()
    assert live.exists() and other.exists() and fresh.exists()
    assert f"Removed what a stopped save left behind: \"{stale}\"" in made.log()


def full_pipe():
    """A pipe nobody reads, already full, whose writing end blocks, as a
    standard output into a paused pager or terminal does."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ: the smallest pipe
    os.set_blocking(write_end, False)
    for chunk in (4096, 1):
        try:
            while True:
                os.write(write_end, b"x" * chunk)
        except BlockingIOError:
            pass
    os.set_blocking(write_end, True)
    return read_end, write_end


@needs_page
def test_a_console_nobody_reads_never_freezes_the_shell(shell, tmp_path):
    program = fake_app(tmp_path / "app")
    run = shell(program=program)
    run.write_settings({"autostart": True})
    out_read, out_write = full_pipe()
    err_read, err_write = full_pipe()
    try:
        run.start(stdout=out_write, stderr=err_write)
    finally:
        os.close(out_write)
        os.close(err_write)
    try:
        record_file = run.home / "engine-started.json"
        assert wait_until(record_file.exists, START), run.log()
        engine = json.loads(record_file.read_text())["pid"]
        assert run.wait_log("[PYTHON-OUT] fake engine running"), run.log()

        # The listener answers...
        second = run.run_again()
        assert second.returncode == 0, second.stderr
        assert run.wait_log("Another copy was opened - showing the panel"), run.log()
        # ...and a stop signal ends the shell and its engine at once.
        run.proc.send_signal(signal.SIGTERM)
        begun = time.monotonic()
        assert run.proc.wait(30) == 0
        assert time.monotonic() - begun < 5
        assert wait_until(lambda: not process_alive(engine), 5)
        assert "Quit requested by a signal" in run.log()
    finally:
        os.close(out_read)
        os.close(err_read)


@pytest.mark.parametrize("display, said", [
    (None, "Cannot open the X display: DISPLAY is not set - start this from a desktop session "
           "(or under an X server)"),
    (":31999", 'Cannot open the X display ":31999" - no X server runs there, or it does not let '
               "this user in"),
])
def test_a_display_that_cannot_be_opened_is_named_in_one_line(shell, display, said):
    """Nothing starts without a display: one line on standard error says which
    and why, status 1, and the log has no run to tell of."""
    run = shell()
    if display is None:
        run.env.pop("DISPLAY", None)
    else:
        run.env["DISPLAY"] = display
    result = run.run_again()
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == said + "\n"
    assert run.log() == ""


@needs_page
def test_autostart_from_the_settings_file_spawns_the_engine(shell, tmp_path):
    program = fake_app(tmp_path / "app")
    run = shell(program=program)
    run.write_settings({"autostart": True, "mode": "swipe", "camera": "Mobile",
                        "zoom_sensitivity": 5})
    run.start()
    record_file = run.home / "engine-started.json"
    assert wait_until(record_file.exists, START), run.log()
    record = json.loads(record_file.read_text())
    resources = program.parent.parent / "Resources"
    assert record["argv"] == [
        str(resources / "python" / "entrypoint.pyc"),
        "--camera", "1", "--mode", "swipe", "--swipe-target", "slides",
        "--swipe-axis", "horizontal", "--zoom-sensitivity", "5", "--drag-sensitivity", "3",
        "--scroll-sensitivity", "3", "--swipe-sensitivity", "3", "--activation", "classic",
        "--deactivation", "thumb_tuck"]
    assert os.path.samefile(record["cwd"], resources / "python")
    assert record["env"]["PYTHONDONTWRITEBYTECODE"] == "1"
    assert run.wait_log("[PYTHON-ERR] INFO: fake engine log line"), run.log()
    assert run.wait_log("[PYTHON-OUT] fake engine running"), run.log()
    assert "Panel page loaded: \"corvanti://app/index.html\"" in run.log()


@needs_page
@needs_driver
def test_page_bridge_commands_events_and_navigation(shell, tmp_path):
    program = fake_app(tmp_path / "app")
    run = shell(program=program)
    driver = WebDriver(program, run.env)
    try:
        assert driver.url() == "corvanti://app/index.html"
        # Key order as the page sees it (WebDriver's own answer does not keep it).
        keys = driver.run("window.__CORVANTI__.invoke('get_settings', {})"
                          ".then(v => done(Object.keys(v)), e => done(String(e)));")
        assert keys == ["camera", "autostart", "mode", "swipe_target", "swipe_axis",
                                  "zoom_sensitivity", "drag_sensitivity", "scroll_sensitivity",
                                  "swipe_sensitivity", "activation", "deactivation"]
        assert driver.invoke("get_log_path") == {"ok": str(run.log_path)}
        assert driver.invoke("Get_Settings") == {"error": "command Get_Settings not found"}
        assert driver.invoke("is_gesture_control_running") == {"ok": False}
        assert driver.invoke("stop_gesture_control") == {"error": "No process running"}

        # An event from the shell: the second launch shows the panel.
        driver.run("window.__seen = []; window.__CORVANTI__.listen('panel-opened',"
                   " p => window.__seen.push(p)); done(true);")
        assert run.run_again().returncode == 0
        seen = wait_until(lambda: driver.run("done(window.__seen);"), 20)
        assert seen == ["center"]

        # A message nested far deeper than any stack takes is refused unread.
        deep = driver.run("window.webkit.messageHandlers.corvanti.postMessage("
                          "'{\"command\":\"save_settings\",\"args\":{\"settings\":' +"
                          " '['.repeat(100000) + ']'.repeat(100000) + '}}')"
                          ".then(v => done('answered'), e => done(e.message));")
        assert deep == "Malformed command message: arguments nested deeper than 64 levels"
        assert driver.invoke("is_gesture_control_running") == {"ok": False}

        # The page cannot be led away from the app.
        driver.run("location.href = 'https://example.org/'; setTimeout(() => done(0), 300);")
        assert run.wait_log("Navigation outside the app refused: \"https://example.org/\"")
        assert driver.url() == "corvanti://app/index.html"
        # The global is frozen and stays.
        assert driver.run("const g = window.__CORVANTI__; try { window.__CORVANTI__ = 1 }"
                          " catch (e) {} done(Object.isFrozen(g) &&"
                          " window.__CORVANTI__ === g);") is True
    finally:
        driver.close()


def engine_processes(home):
    """Processes running the entry script for the shell of this home."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cmdline = open(f"/proc/{entry}/cmdline", "rb").read().split(b"\0")
            environ = open(f"/proc/{entry}/environ", "rb").read().split(b"\0")
        except OSError:
            continue
        if any(arg.endswith(b"entrypoint.pyc") for arg in cmdline) and \
                f"HOME={home}".encode() in environ and process_alive(int(entry)):
            found.append(int(entry))
    return found


@needs_page
@needs_driver
def test_the_whole_product_runs_the_real_engine_on_a_recording(shell, tmp_path):
    from engine_support import RESOURCES, write_sequence

    if not any((RESOURCES / "models").glob("*.tflite")):
        pytest.skip("the hand tracker's models are not built")
    (tmp_path / "frames").mkdir()
    pattern = write_sequence(tmp_path / "frames", [(None, 0.5),
                                                   ("open_palm__hagrid_palm.jpg", 40)])
    run = shell(env={"GESTRIX_CAMERA_0": pattern})
    driver = WebDriver(PROGRAM, run.env)
    try:
        answer = driver.invoke("start_gesture_control",
                               {"config": {"mode": "navigate", "activation": "palm_hold"}})
        assert "ok" in answer, (answer, run.log())
        assert answer["ok"].startswith("Gesture control started successfully with PID: ")
        pid = int(answer["ok"].rsplit(" ", 1)[1])
        assert engine_processes(run.home) == [pid]

        # The engine's own log lines arrive in the shell's log.
        assert run.wait_log("[PYTHON-ERR] ", 60), run.log()
        assert run.wait_log("Activation gesture:", 60), run.log()
        # Its side rail appears, and the panel beside it.
        assert wait_until(lambda: visible_windows("^Corvanti$"), 60), run.log()
        assert run.run_again().returncode == 0
        panel = wait_until(lambda: visible_windows("^Corvanti AI$"), 20)
        assert panel
        screenshot("product-panel-engine-rail", painted=panel[0])
        assert driver.invoke("is_gesture_control_running") == {"ok": True}

        assert driver.invoke("stop_gesture_control") == {"ok": "Stopped successfully"}
        # Asked to end first, killed after a short grace: gone either way.
        assert wait_until(lambda: not process_alive(pid), 15)
        assert not engine_processes(run.home)
        assert wait_until(lambda: not visible_windows("^Corvanti$"), 15)
        assert driver.invoke("is_gesture_control_running") == {"ok": False}
        assert "Python stderr" not in run.log() or "Traceback" not in run.log(), run.log()
    finally:
        driver.close()


@needs_page
@pytest.mark.skipif(not shutil.which("trayer"), reason="trayer hosts the tray icon")
def test_tray_menu_stops_the_engine_opens_the_panel_and_quits(shell, tmp_path):
    program = fake_app(tmp_path / "app")
    run = shell(program=program)
    run.write_settings({"autostart": True})
    tray = start_tray_host()
    try:
        run.start()
        record_file = run.home / "engine-started.json"
        assert wait_until(record_file.exists, START), run.log()
        engine = json.loads(record_file.read_text())["pid"]
        assert process_alive(engine)

        tray_choose(run.proc.pid, 2)  # Stop Gesture Control
        assert run.wait_log("Stop requested from the tray menu"), run.log()
        assert wait_until(lambda: not process_alive(engine), 15)

        tray_choose(run.proc.pid, 1)  # Open Corvanti
        windows = wait_until(lambda: visible_windows("^Corvanti AI$"), 20)
        assert windows, run.log()
        screenshot("panel-from-tray", painted=windows[0])
        # Opened from the tray's menu, the panel stays open once the menu is gone.
        time.sleep(1.0)
        assert visible_windows("^Corvanti AI$") == windows

        tray_choose(run.proc.pid, 3)  # Quit Corvanti
        assert run.proc.wait(20) == 0
        assert "Quit requested from the tray menu" in run.log()
    finally:
        stop_tray_host(tray)


@needs_page
@needs_driver
def test_the_users_settings_survive_a_bad_file_and_a_failed_save(shell, tmp_path):
    """A settings file that cannot be read is kept aside at the first change;
    a save that fails shows its error in the panel and in the log."""
    program = fake_app(tmp_path / "app")
    run = shell(program=program)
    settings = run.home / ".corvanti_settings.json"
    original = b'{"camera": "Mobile", "mode": "swipe", "my_key": "caf\xe9"}'
    settings.write_bytes(original)
    driver = WebDriver(program, run.env)
    pressed = "done(document.querySelector('#mode-seg [aria-pressed=true]').value);"
    toast = ("const t = document.querySelector('#toast');"
             " done(t.classList.contains('show') && t.classList.contains('err') ? t.textContent : '');")
    try:
        assert wait_until(lambda: driver.run(
            "done(document.querySelectorAll('#deactivation-opts .opt').length > 0);"), START)
        # The page shows the defaults, and the log says why.
        assert driver.run(pressed) == "navigate"
        assert run.wait_log("[ERROR] Settings: Settings file is not valid UTF-8 text, using"
                            f' defaults: "{settings}"'), run.log()

        # The first change keeps the user's file aside, then writes the new one.
        driver.run("document.querySelector('#mode-seg [value=scroll]').click(); done(0);")
        assert run.wait_log("Settings saved: "), run.log()
        kept = list(run.home.glob(".corvanti_settings.json.unreadable-*"))
        assert len(kept) == 1 and kept[0].read_bytes() == original
        assert f'Kept the settings file that could not be used as "{kept[0]}"' in run.log()
        assert json.loads(settings.read_text())["mode"] == "scroll"

        # A folder in the file's place: the save fails and the panel says so.
        settings.unlink()
        settings.mkdir()
        driver.run("document.querySelector('#mode-seg [value=swipe]').click(); done(0);")
        assert wait_until(lambda: driver.run(toast), 20) == "Failed to write settings: Is a directory"
        assert driver.run(pressed) == "swipe"
        assert (f'[ERROR] Settings: Could not save "{settings}": Failed to write settings:'
                " Is a directory") in run.log()
    finally:
        driver.close()
