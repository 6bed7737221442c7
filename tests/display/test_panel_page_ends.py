"""The panel outlives its page's process. WebKit's web process is killed (as
a crash or the out-of-memory killer ends it) with the panel hidden or shown:
the shell says so in its log and loads the page again, with the saved
settings and the engine as it is (a running one keeps running, a stopped one
is not started again); the next showing's frames are the finished card,
Escape hides it and the keyboard goes back to the application. A shown panel
hides at once and shows again once the new page is ready: the screen never
shows it empty or half built. Escape also hides a panel whose page cannot
answer (its process stopped); that page is ended, and a click it was given
never acts. A page that keeps dying is given up after three reloads within a
minute: the panel hides, a showing asked for loads the page again, and the
tray's Stop and Quit still work. On a plain desktop and, when with-display
runs a compositor (GESTRIX_COMPOSITED=1), on a composited one. Frames that
differ from the finished card stay in build/shots/panel-page-ends*/."""

import os
import signal
import subprocess
import time

import numpy
import pytest
from PIL import Image

from shell_support import (COMPOSITED, LETS_IN_STOP_SIGNALS, MOST_DIFFERENT, PANEL_SIZE, PANEL_TITLE,
                           KeyApp, Shell, XWindows, captures, card_mask, differing, fake_app,
                           keyboard_owner, page_process, panel_suite_marks, panel_windows,
                           process_alive, press, shows_nothing, start_tray_host, stop_tray_host,
                           tray_choose, typed_into, wait_until, watch_from_mapping, window_geometry,
                           window_name)

pytestmark = panel_suite_marks()

CAPTURES = captures("panel-page-ends")
START = 120
DESKTOP = "#808080"
DESKTOP_LEVEL = 128
PAGE_LOADED = "Panel page loaded: "
ENDED = "Panel: its page's process ended (crashed)"
RELOADED = ENDED + " - loading the page again"
GIVEN_UP = ENDED + " after 3 reloads within 60 s - given up: the panel stays hidden"
LOADED_FOR_SHOWING = "Panel: loading its page again for the showing asked for"
NOT_ANSWERING = "Panel: its page did not answer - ending its process"
ENGINE_STARTED = "Python process started successfully"
ENGINE_COMMANDS = ("START GESTURE CONTROL COMMAND RECEIVED",
                   "STOP GESTURE CONTROL COMMAND RECEIVED")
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

    def __init__(self, folder, settings=SETTINGS, page_bound_ms=60000):
        program = fake_app(folder / "app")
        (folder / "app" / "Resources" / "python-embed" / "bin" / "python3").write_text(ENGINE)
        # A loaded test machine may need longer for the page than users wait;
        # a showing that had to wait that long for it fails below.
        self.shell = Shell(folder / "run", program=program,
                           env={"CORVANTI_PAGE_READY_BOUND_MS": str(page_bound_ms)})
        self.shell.write_settings(settings)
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

    def on_screen(self, place):
        """The screen at the panel's place; opaque, as the screen is."""
        pixels = self.x.screen(*place, *PANEL_SIZE)
        pixels[:, :, 3] = 255
        return pixels

    def settled(self, window, name, look=None):
        """The card once it has drawn itself (two captures a moment apart
        agree, and on a composited screen they show a card: a busy machine
        can keep a window that has drawn nothing yet for longer); `look`
        takes the captures (the window's own pixels unless it says)."""
        look = look or (lambda: self.pixels(window))

        def agree():
            before = look()
            time.sleep(0.5)
            after = look()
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

    def click(self, window, point):
        """A real click through the X server at a point of the card; the
        pointer then leaves it, so that no hover look stays."""
        x, y, _, _ = window_geometry(window)
        subprocess.run(["xdotool", "mousemove", str(x + point[0]), str(y + point[1]), "click", "1",
                        "mousemove", "0", "0"], check=True, timeout=10)

    def engine_commands(self):
        log = self.shell.log()
        return [log.count(command) for command in ENGINE_COMMANDS]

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


OPEN, STOP, QUIT = 1, 2, 3  # the tray menu's items, counted from the top


def run_button(card):
    """The middle of the card's Start or Stop button, found by its colour
    (amber or red, the brightest thing in the card's footer)."""
    footer_top = card.shape[0] - 120
    footer = card[footer_top:, :, :3].astype(int)
    ys, xs = numpy.nonzero((footer[:, :, 0] > 200) & (footer[:, :, 2] < 110))
    assert len(xs) > 1000, "no Start or Stop button in the card's footer"
    return (int(xs.min() + xs.max()) // 2, footer_top + int(ys.min() + ys.max()) // 2)


def desktop_only(frame, mask):
    return bool((frame[mask][:, :3] == DESKTOP_LEVEL).all())


def frame_only(frame, mask):
    """The window manager's frame of a window that has just unmapped, empty
    until the window manager unmaps it too (openbox gives a frame around a
    window with alpha a black ground, which only a compositor shows as
    clear): every hiding shows it for a moment on a plain desktop."""
    return bool((frame[mask][:, :3] == 0).all())


def watch_place(product, window, place, loads):
    """The screen at the panel's place, whether the panel's window is mapped
    and who has the keyboard, as fast as X gives them, from now until the
    page has loaded again and the window has been mapped for WATCH_SECONDS
    since: [(seconds, pixels, mapped, focus)]."""
    samples = []
    started = time.monotonic()
    loaded = mapped_since = None
    log_read = 0.0
    while time.monotonic() - started < START:
        now = time.monotonic()
        # Mapped before and after the capture: an unmap in between leaves the
        # window manager's frame, which a capture may catch, on a window that
        # was seen as mapped.
        mapped_before = product.x.viewable(window)
        pixels = product.on_screen(place)
        mapped = mapped_before and product.x.viewable(window)
        samples.append((now - started, pixels, mapped, product.x.focus()))
        if loaded is None and now - log_read > 0.25:
            log_read = now
            if product.shell.log().count(PAGE_LOADED) > loads:
                loaded = now
        mapped_since = (mapped_since or now) if mapped else None
        if loaded is not None and mapped_since is not None and \
                now - max(loaded, mapped_since) > WATCH_SECONDS:
            break
    return samples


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
        place = window_geometry(window)[:2]
        # The finished card as the screen shows it (under a compositor, over
        # the desktop).
        seen = product.settled(window, f"{panel}-{engine}-on-screen",
                               look=lambda: product.on_screen(place))
    page, loads = product.kill_page()
    if panel == "shown":
        samples = watch_place(product, window, place, loads)
    assert product.shell.wait_log(RELOADED, START), product.shell.log()
    product.page_back(page, loads)

    if panel == "shown":
        # The screen shows the finished card or, while the new page loads,
        # the desktop: the panel hidden, with the keyboard back in the
        # application; then the card again, with the keyboard.
        faults = []
        for number, (at, pixels, mapped, _) in enumerate(samples):
            if differing(pixels, seen, product.mask) > MOST_DIFFERENT and \
                    not desktop_only(pixels, product.mask) and \
                    not (not mapped and frame_only(pixels, product.mask)):
                path = save(pixels, f"{panel}-{engine}-place-{number:03d}")
                faults.append(f"{at * 1000:.0f} ms after the kill ({path})")
        assert not faults, "the panel's place showed neither the card nor the desktop:\n" + \
            "\n".join(faults[:20])
        owners = {focus: window_name(focus) for _, _, _, focus in samples if focus > 1}
        hidden_owners = {owners.get(focus) for _, _, mapped, focus in samples if not mapped}
        assert app.name in hidden_owners, ("the panel never hid, or kept the keyboard",
                                           hidden_owners)
        assert samples[-1][2], "the panel did not show again"
        assert wait_until(lambda: keyboard_owner() == PANEL_TITLE, 10), keyboard_owner()
    else:
        _, frames = product.open()
        faults = product.faults(frames, finished, f"{panel}-{engine}")
        assert not faults, "frames of the panel that are not the finished card:\n" + \
            "\n".join(faults)
    product.escape_gives_back_keyboard(app, "b")

    product.as_it_was(engine_running=engine == "running")
    assert product.shell.log().count(ENDED) == 1, product.shell.log()
    assert app.keys() == ["a", "b"], app.keys()


def resume(page):
    try:
        os.kill(page, signal.SIGCONT)
    except ProcessLookupError:  # ended meanwhile, as it should be
        pass


# A page that does not answer (its process stopped, as a hung page) is given
# a click on the card's Start or Stop. It is ended for not answering, and the
# click with it: at the hiding that Escape asks for, or some seconds after
# the click while the panel stays shown (the panel hides, and shows again
# once the new page is ready). The card then shows as it was, and the engine
# stays as it was.
@pytest.mark.parametrize("engine, then", [("running", "escape"), ("stopped", "escape"),
                                          ("running", "wait")])
def test_a_click_given_to_a_page_that_does_not_answer_never_acts(app, product, engine, then):
    name = f"frozen-{engine}-{then}"
    product.start()
    window, _ = product.open()
    card = product.settled(window, f"{name}-before")
    if engine == "stopped":
        product.click(window, run_button(card))
        assert wait_until(lambda: not process_alive(product.engine), 30), product.shell.log()
        card = product.settled(window, f"{name}-stopped")
    commands = product.engine_commands()
    page, loads = product.kill_page(signal.SIGSTOP)
    try:
        product.click(window, run_button(card))
        if then == "escape":
            product.escape_gives_back_keyboard(app, "a")
        # Told why (not asserted yet: without it, what the click does is
        # seen below).
        product.shell.wait_log(NOT_ANSWERING, 30)
    finally:
        resume(page)

    if then == "escape":
        _, frames = product.open()
        faults = product.faults(frames, card, name)
    else:
        # Back by itself, with the new page.
        log = product.shell.log
        assert wait_until(lambda: log().count(PAGE_LOADED) > loads, START), log()
        assert wait_until(lambda: keyboard_owner() == PANEL_TITLE, START), keyboard_owner()
        back = product.settled(window, f"{name}-after")
        faults = [] if differing(back, card, product.mask) <= MOST_DIFFERENT else \
            [f"the card that came back is not the one before ({CAPTURES / name}-after.png)"]
    # Time for a click that was kept to act.
    time.sleep(3.0)
    assert panel_windows(), "the panel hid again"
    assert product.engine_commands() == commands, product.shell.log()
    assert not faults, "frames of the panel that are not the finished card:\n" + \
        "\n".join(faults)
    product.escape_gives_back_keyboard(app, "b")
    assert typed_into(app, "c")
    assert app.keys() == (["a"] if then == "escape" else []) + ["b", "c"], app.keys()

    log = product.shell.log()
    assert log.count(NOT_ANSWERING) == 1, log
    assert log.count("Panel: its page's process ended (ended by the program)") == 1, log
    assert product.settings_file.read_bytes() == product.saved
    assert process_alive(product.engine) == (engine == "running")
    assert log.count(ENGINE_STARTED) == 1, log


# The bound lets a showing through while the page has not said it is ready
# (its process, loaded again after an end, stopped before it could): the
# panel shows as it is, but a click on it never reaches the page, not even
# at the next showing, once the page runs again.
def test_a_page_that_is_not_ready_takes_no_click(app, tmp_path):
    product = Product(tmp_path, settings=dict(SETTINGS, autostart=False), page_bound_ms=1000)
    try:
        shell = product.shell
        shell.start()
        assert shell.wait_log(PAGE_LOADED, START), shell.log()
        window, _ = product.open()
        # Where Start is, from the card once it is drawn.
        start = run_button(product.settled(window, "not-ready-before"))
        product.escape_gives_back_keyboard(app, "a")

        page, loads = product.kill_page()
        product.page_back(page, loads)
        page = product.page()
        os.kill(page, signal.SIGSTOP)
        try:
            assert shell.run_again().returncode == 0
            assert shell.wait_log("Panel page not ready after 1000 ms", START), shell.log()
            assert wait_until(panel_windows, 10), "the bound did not show the panel"
            product.click(window, start)
            product.escape_gives_back_keyboard(app, "b")
        finally:
            resume(page)
        # The next showing, where a click that was kept would act.
        product.open()
        time.sleep(3.0)
        assert product.engine_commands() == [0, 0], shell.log()
        assert not (shell.home / "engine").exists(), shell.log()
        assert panel_windows(), "the panel hid again"
        product.escape_gives_back_keyboard(app, "c")
        assert app.keys() == ["a", "b", "c"], app.keys()
    finally:
        product.close()


def test_a_page_that_keeps_dying_is_given_up_until_a_showing_is_asked_for(app, product, tray):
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

    # A showing asked for loads the page again at once, and the panel shows
    # through the gate with the saved settings, as at its first showing.
    second = shell.run_again()
    assert second.returncode == 0 and "asked it to show its panel" in second.stdout, second
    assert wait_until(panel_windows, START), "a second launch did not show the given-up panel"
    assert wait_until(lambda: keyboard_owner() == PANEL_TITLE, 10), keyboard_owner()
    product.escape_gives_back_keyboard(app, "b")
    log = shell.log()
    assert log.count(ENDED) == 4 and log.count(GIVEN_UP) == 1, log
    assert log.count(LOADED_FOR_SHOWING) == 1, log

    # Within the same minute its next end gives it up again at once; the
    # tray's Open brings it back all the same.
    page, loads = product.kill_page()
    assert wait_until(lambda: shell.log().count(ENDED) == 5, START), shell.log()
    if tray is not None:
        tray_choose(shell.proc.pid, OPEN)
    else:
        assert shell.run_again().returncode == 0
    assert wait_until(panel_windows, START), "the given-up panel did not show when asked for"
    assert wait_until(lambda: keyboard_owner() == PANEL_TITLE, 10), keyboard_owner()
    product.escape_gives_back_keyboard(app, "c")
    assert app.keys() == ["a", "b", "c"], app.keys()
    assert "Panel page not ready" not in shell.log(), shell.log()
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
