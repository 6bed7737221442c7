"""The panel outlives its page's process. WebKit's web process is killed (as
a crash or the out-of-memory killer ends it) with the panel hidden or shown:
the shell says so in its log and loads the page again, with the saved
settings and the engine as it is (a running one keeps running, a stopped one
is not started again); the next showing's frames are the finished card,
Escape hides it and the keyboard goes back to the application. Escape also
hides a panel whose page cannot answer (its process stopped). A page that
keeps dying is given up after three reloads within a minute: the panel stays
hidden, and the tray's Stop and Quit still work. On a plain desktop and, when
with-display runs a compositor (GESTRIX_COMPOSITED=1), on a composited one.
Frames that differ from the finished card stay in build/shots/panel-page-ends*/."""

import os
import signal
import subprocess
import time

import pytest
from PIL import Image

from shell_support import (COMPOSITED, LETS_IN_STOP_SIGNALS, MOST_DIFFERENT, PANEL_SIZE, PANEL_TITLE,
                           KeyApp, Shell, XWindows, captures, card_mask, differing, fake_app,
                           keyboard_owner, page_process, panel_suite_marks, panel_windows,
                           process_alive, press, shows_nothing, start_tray_host, stop_tray_host,
                           tray_choose, typed_into, wait_until, watch_from_mapping)

pytestmark = panel_suite_marks()

CAPTURES = captures("panel-page-ends")
START = 120
DESKTOP = "#808080"
DESKTOP_LEVEL = 128
PAGE_LOADED = "Panel page loaded: "
ENDED = "Panel: its page's process ended (crashed)"
RELOADED = ENDED + " - loading the page again"
GIVEN_UP = ENDED + " after 3 reloads within 60 s - given up: the panel stays hidden"
REFUSED = "Panel: not shown - its page was given up"
ENGINE_STARTED = "Python process started successfully"
# Saved in Swipe mode with other gestures than the defaults, to be started
# with the app: a page that came back on its defaults, or started the engine
# again, is seen.
SETTINGS = {"mode": "swipe", "swipe_sensitivity": 5, "activation": "palm_hold",
            "deactivation": "pinky_hold", "autostart": True}
# A stand-in engine that notes its process id and runs until it is stopped.
ENGINE = LETS_IN_STOP_SIGNALS + """echo $$ > "$HOME/engine.part"
mv "$HOME/engine.part" "$HOME/engine"
echo "stand-in engine running"
exec sleep 600
"""
WATCH_SECONDS = 2.0


def save(pixels, name):
    CAPTURES.mkdir(parents=True, exist_ok=True)
    path = CAPTURES / f"{name}.png"
    Image.fromarray(pixels).save(path)
    return path


class Product:
    """The shell with the stand-in engine started with it, and the windows
    around it."""

    def __init__(self, folder):
        program = fake_app(folder / "app")
        (folder / "app" / "Resources" / "python-embed" / "bin" / "python3").write_text(ENGINE)
        # A loaded test machine may need longer for the page than users wait;
        # a showing that had to wait that long for it fails below.
        self.shell = Shell(folder / "run", program=program,
                           env={"CORVANTI_PAGE_READY_BOUND_MS": "60000"})
        self.shell.write_settings(SETTINGS)
        self.settings_file = self.shell.home / ".corvanti_settings.json"
        self.saved = self.settings_file.read_bytes()
        self.x = XWindows()
        self.mask = card_mask(*PANEL_SIZE)

    def start(self):
        self.shell.start()
        assert self.shell.wait_log(PAGE_LOADED, START), self.shell.log()
        engine_file = self.shell.home / "engine"
        assert wait_until(engine_file.exists, START), self.shell.log()
        self.engine = int(engine_file.read_text())
        assert process_alive(self.engine)
        # Its start has been answered: a stop now is no stop of a start.
        assert self.shell.wait_log("Process is still running after 500ms", START)

    def close(self):
        self.shell.stop()
        self.x.close()

    def page(self):
        return wait_until(lambda: page_process(self.shell.proc.pid), START)

    def kill_page(self, how=signal.SIGKILL):
        """Kills the page's process; how many times the page had loaded."""
        page = self.page()
        assert page, "no page process"
        loads = self.shell.log().count(PAGE_LOADED)
        os.kill(page, how)
        return page, loads

    def page_back(self, page, loads):
        log = self.shell.log
        assert wait_until(lambda: log().count(PAGE_LOADED) > loads, START), log()
        again = self.page()
        assert again and again != page, (page, again)

    def open(self):
        """A second launch, as the tray's "Open" asks; its window's frames
        from the moment it maps."""
        second = subprocess.Popen([str(self.shell.program)], env=self.shell.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        window, frames = watch_from_mapping(self.x, WATCH_SECONDS, START)
        assert second.wait(30) == 0, second.communicate()
        assert wait_until(lambda: keyboard_owner() == PANEL_TITLE, 10), keyboard_owner()
        return window, frames

    def pixels(self, window):
        return self.x.pixels(window, *PANEL_SIZE)

    def settled(self, window, name):
        """The card once it has drawn itself (two captures a moment apart
        agree, and on a composited screen they show a card: a busy machine
        can keep a window that has drawn nothing yet for longer)."""
        def agree():
            before = self.pixels(window)
            time.sleep(0.5)
            after = self.pixels(window)
            if before is None or after is None:
                return None
            if COMPOSITED and shows_nothing(after, self.mask, DESKTOP_LEVEL):
                return None
            return [after] if differing(before, after, self.mask) <= MOST_DIFFERENT else None
        found = wait_until(agree, START)
        assert found, f"the panel never settled ({name})"
        card = found[0]
        save(card, name)
        return card

    def faults(self, frames, finished, name):
        """The frames that are not the finished card."""
        found = []
        previous = None
        for number, (at, frame) in enumerate(frames):
            if COMPOSITED and shows_nothing(frame, self.mask, DESKTOP_LEVEL):
                continue
            count = differing(frame, finished, self.mask)
            if count > MOST_DIFFERENT and count != previous:
                path = save(frame, f"{name}-frame-{number:03d}")
                found.append(f"{at * 1000:.0f} ms after the mapping: {count} pixels differ "
                             f"({path})")
            previous = count
        return found

    def escape_gives_back_keyboard(self, app, key):
        press("Escape")
        assert wait_until(lambda: not panel_windows(), 10), "Escape left the panel shown"
        assert wait_until(lambda: keyboard_owner() == app.name, 10), keyboard_owner()
        assert typed_into(app, key)

    def as_it_was(self, engine_running):
        log = self.shell.log()
        assert self.settings_file.read_bytes() == self.saved
        assert process_alive(self.engine) == engine_running
        # Started with the app, never again by a page loaded again.
        assert log.count(ENGINE_STARTED) == 1, log
        assert "Panel page not ready" not in log, log


@pytest.fixture
def app(tmp_path):
    subprocess.run(["xsetroot", "-solid", DESKTOP], check=True, timeout=10)
    subprocess.run(["xdotool", "mousemove", "0", "0"], check=True, timeout=10)
    made = KeyApp(tmp_path, "Notes", "420x300+60+80")
    made.take_keyboard()
    # The pointer off the panel: no hover look in its frames.
    subprocess.run(["xdotool", "mousemove", "0", "0"], check=True, timeout=10)
    yield made
    made.close()


@pytest.fixture
def product(tmp_path):
    made = Product(tmp_path)
    yield made
    made.close()


@pytest.fixture
def tray():
    host = start_tray_host()
    yield host
    stop_tray_host(host)


STOP, QUIT = 2, 3  # the tray menu's items, counted from the top


@pytest.mark.parametrize("panel, engine", [("hidden", "running"), ("shown", "running"),
                                           ("hidden", "stopped")])
def test_the_page_comes_back_after_its_process_is_killed(app, product, tray, panel, engine):
    if engine == "stopped" and tray is None:
        pytest.skip("the engine is stopped from the tray menu: trayer is missing")
    product.start()
    if engine == "stopped":
        tray_choose(product.shell.proc.pid, STOP)
        assert product.shell.wait_log("Stop requested from the tray menu"), product.shell.log()
        assert wait_until(lambda: not process_alive(product.engine), 30)
    # The card before its page ends, as every showing draws it.
    window, _ = product.open()
    finished = product.settled(window, f"{panel}-{engine}-before")
    product.escape_gives_back_keyboard(app, "a")

    if panel == "shown":
        window, _ = product.open()
    page, loads = product.kill_page()
    assert product.shell.wait_log(RELOADED, START), product.shell.log()
    product.page_back(page, loads)

    if panel == "shown":
        # In place: the card comes back, and keeps the keyboard.
        def card_back():
            pixels = product.pixels(window)
            return pixels is not None and differing(pixels, finished, product.mask) <= \
                MOST_DIFFERENT
        if not wait_until(card_back, START, step=0.3):
            last = product.pixels(window)
            path = save(last, f"{panel}-{engine}-after") if last is not None else "hidden"
            pytest.fail(f"the card never came back ({path})")
        assert keyboard_owner() == PANEL_TITLE, keyboard_owner()
    else:
        _, frames = product.open()
        faults = product.faults(frames, finished, f"{panel}-{engine}")
        assert not faults, "frames of the panel that are not the finished card:\n" + \
            "\n".join(faults)
    product.escape_gives_back_keyboard(app, "b")

    product.as_it_was(engine_running=engine == "running")
    assert product.shell.log().count(ENDED) == 1, product.shell.log()
    assert app.keys() == ["a", "b"], app.keys()


def test_escape_hides_the_panel_while_its_page_cannot_answer(app, product):
    product.start()
    window, _ = product.open()
    product.settled(window, "stopped-page-before")
    page, _ = product.kill_page(signal.SIGSTOP)
    try:
        product.escape_gives_back_keyboard(app, "a")
    finally:
        os.kill(page, signal.SIGCONT)
    # The page takes the Escape it was given once it runs again: its own
    # hiding finds the panel hidden, and nothing else comes of it.
    time.sleep(2.0)
    assert not panel_windows()
    assert keyboard_owner() == app.name and typed_into(app, "b")
    product.open()
    product.escape_gives_back_keyboard(app, "c")
    product.as_it_was(engine_running=True)
    assert app.keys() == ["a", "b", "c"], app.keys()


def test_a_page_that_keeps_dying_is_given_up_and_the_tray_still_works(app, product, tray):
    product.start()
    shell = product.shell
    for _ in range(3):
        page, loads = product.kill_page()
        product.page_back(page, loads)
    assert shell.log().count(RELOADED) == 3, shell.log()
    # The last end with the panel shown: it hides rather than stay an empty
    # card, and the keyboard goes back.
    product.open()
    product.kill_page()
    assert shell.wait_log(GIVEN_UP, START), shell.log()
    assert wait_until(lambda: not panel_windows(), 10), "the given-up panel stays shown"
    assert wait_until(lambda: keyboard_owner() == app.name, 10), keyboard_owner()
    assert typed_into(app, "a")

    # Showings asked for are refused, said once.
    for _ in range(3):
        assert shell.run_again().returncode == 0
    time.sleep(2.0)
    assert not panel_windows()
    log = shell.log()
    assert log.count(ENDED) == 4 and log.count(GIVEN_UP) == 1 and log.count(REFUSED) == 1, log
    assert process_alive(product.engine)

    if tray is not None:
        tray_choose(shell.proc.pid, STOP)
        assert shell.wait_log("Stop requested from the tray menu"), shell.log()
        assert wait_until(lambda: not process_alive(product.engine), 30)
        tray_choose(shell.proc.pid, QUIT)
        assert shell.wait_log("Quit requested from the tray menu"), shell.log()
    else:
        shell.proc.send_signal(signal.SIGTERM)
    assert shell.proc.wait(30) == 0, shell.log()
    assert wait_until(lambda: not process_alive(product.engine), 10)
    assert product.settings_file.read_bytes() == product.saved
