"""The keyboard as a user of the product meets it: a plain application
window has the keyboard, the panel opens over it (a second launch, as the
tray's "Open" does), and every way the panel hides by its own controls gives
the keyboard back to that application, so that the engine's gesture keys and
the user's own typing land there. A click into another window keeps the
keyboard where the user put it, and the engine's own windows never hold it.
Run on a plain desktop and, when with-display runs a compositor
(GESTRIX_COMPOSITED=1), on a composited one. Screens in build/shots/panel-keyboard*/."""

import subprocess
import time

import pytest

from shell_support import (PROGRAM, KeyApp, Shell, WebDriver, active_window, captures, children,
                           keyboard_owner, panel_suite_marks, panel_windows, press,
                           start_tray_host, stop_tray_host, tray_choose, typed_into,
                           visible_windows, wait_until, window_geometry)

pytestmark = panel_suite_marks()

CAPTURES = captures("panel-keyboard")
START = 120
PAGE_LOADED = "Panel page loaded: "
PANEL = "Corvanti AI"
# The engine's windows: its side rail and its camera preview.
ENGINE_WINDOWS = ("Corvanti", "Hand Gesture Controller")

def element_rect(driver, selector):
    return driver.run("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                      " done([r.x, r.y, r.width, r.height]);", selector)


def click(window, rect):
    x, y, _, _ = window_geometry(window)
    left, top, width, height = rect
    subprocess.run(["xdotool", "mousemove", str(int(x + left + width / 2)),
                    str(int(y + top + height / 2)), "click", "1"], check=True, timeout=10)


def shot(name):
    CAPTURES.mkdir(parents=True, exist_ok=True)
    subprocess.run(["import", "-window", "root", str(CAPTURES / f"{name}.png")], check=False,
                   timeout=30, capture_output=True)


class Desktop:
    """The shell driven as a user drives it, with the windows around it."""

    def __init__(self, shell, driver):
        self.shell, self.driver = shell, driver

    def open_panel(self):
        """A second launch; the panel then has the keyboard."""
        assert self.shell.run_again().returncode == 0
        windows = wait_until(panel_windows, 20)
        assert len(windows) == 1, windows
        assert wait_until(lambda: keyboard_owner() == PANEL, 10), keyboard_owner()
        # The page knows how it was opened once its close button shows.
        assert wait_until(lambda: self.driver.run(
            "done(!document.getElementById('close-btn').hidden);"), 10)
        return windows[0]

    def hidden(self):
        return wait_until(lambda: not panel_windows(), 10)


def engine_holders(samples):
    return [owner for owner in samples if owner in ENGINE_WINDOWS]


def changes(samples):
    """The samples without repeats in a row: who held the keyboard, in turn."""
    return [s for i, s in enumerate(samples) if i == 0 or samples[i - 1] != s]


@pytest.fixture
def desktop(tmp_path):
    subprocess.run(["xsetroot", "-solid", "#808080"], check=True, timeout=10)
    apps = []

    def app(name, geometry):
        made = KeyApp(tmp_path, name, geometry)
        apps.append(made)
        return made

    yield app
    for made in apps:
        made.close()


def gesture_recording(folder):
    """A hand held up (the engine arms), then moved across: one swipe
    "next", the key Right, in the mode "swipe"."""
    from engine_support import Scene

    palm, size, y = "open_palm__hagrid_palm.jpg", 240, 120
    middle, right = (200, y), (380, y)
    scene = (Scene(folder)
             .hold(None, 0.3)
             .hold(palm, 6.0, size, middle)     # held: arms the engine (room for a slow start)
             .hold(palm, 1.0, size, middle)
             .move(palm, 0.3, middle, right, size)
             .hold(palm, 1.5, size, right)
             .hold(None, 2.0))
    return scene.pattern


@pytest.fixture
def tray():
    """A system tray, so that the tray's menu can be used; None without one."""
    host = start_tray_host()
    yield host
    stop_tray_host(host)


def test_the_keyboard_goes_back_to_the_application_after_each_way_of_hiding(tmp_path, desktop,
                                                                             tray):
    from engine_support import RESOURCES

    if not any((RESOURCES / "models").glob("*.tflite")):
        pytest.skip("the hand tracker's models are not built")
    (tmp_path / "frames").mkdir()
    app = desktop("Notes", "420x300+60+80")
    other = desktop("Other", "420x300+940+460")
    app.take_keyboard()
    assert typed_into(app, "a")

    shell = Shell(tmp_path / "shell", env={"GESTRIX_CAMERA_0": gesture_recording(tmp_path / "frames")})
    shell.write_settings({"mode": "swipe", "activation": "palm_hold",
                          "swipe_target": "slides", "swipe_axis": "horizontal"})
    driver = WebDriver(PROGRAM, shell.env)
    user = Desktop(shell, driver)
    try:
        assert shell.wait_log(PAGE_LOADED, START), shell.log()

        # Start: the panel steps aside and the application has the keyboard
        # again; the engine's windows come up without taking it, and the
        # engine's swipe key reaches the application.
        panel = user.open_panel()
        time.sleep(1.0)  # WebKit draws a moment after the window maps
        shot("1-panel-open")
        click(panel, element_rect(driver, "#run-btn"))
        assert shell.wait_log("Python process started successfully", 30), shell.log()
        assert user.hidden(), "Start left the panel open"
        samples = []
        swiped = False
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and not swiped:
            samples.append((keyboard_owner(), active_window()))
            swiped = "Right" in app.keys()
            time.sleep(0.2)
        print("keyboard (focus, active) after Start:", changes(samples))
        shot("2-after-start-and-swipe")
        assert visible_windows("^Hand Gesture Controller$") and visible_windows("^Corvanti$"), (
            shell.log())
        assert swiped, (f"the swipe key never reached the application; keyboard (focus, active)"
                        f" at {changes(samples)}\n{shell.log()}")
        assert "Swipe next -> 'right'" in shell.log(), shell.log()
        assert not engine_holders([name for pair in samples for name in pair]), changes(samples)
        assert keyboard_owner() == "Notes" and active_window() == "Notes"
        assert typed_into(app, "b")

        # Escape.
        user.open_panel()
        press("Escape")
        assert user.hidden()
        assert keyboard_owner() == "Notes", keyboard_owner()
        assert typed_into(app, "c")
        shot("3-after-escape")

        # The close button.
        panel = user.open_panel()
        click(panel, element_rect(driver, "#close-btn"))
        assert user.hidden()
        assert keyboard_owner() == "Notes", keyboard_owner()
        assert typed_into(app, "d")
        shot("4-after-close-button")

        # A click into another window: the keyboard stays there.
        user.open_panel()
        other.take_keyboard()
        assert user.hidden()
        time.sleep(0.5)
        assert keyboard_owner() == "Other" and active_window() == "Other"
        assert typed_into(other, "e") and "e" not in app.keys()
        shot("5-after-click-elsewhere")

        # A second showing over a panel already shown keeps the first owner.
        app.take_keyboard()
        user.open_panel()
        user.open_panel()
        press("Escape")
        assert user.hidden()
        assert keyboard_owner() == "Notes", keyboard_owner()
        assert typed_into(app, "f")

        # The tray's "Stop Gesture Control" with the panel open: the tray's
        # menu takes GTK's focus with its grab, the panel hides, and the
        # keyboard goes back.
        if tray:
            user.open_panel()
            tray_choose(children(driver.driver.pid)[0], 2)
            assert shell.wait_log("Stop requested from the tray menu"), shell.log()
            assert user.hidden()
            assert wait_until(lambda: keyboard_owner() == "Notes", 10), keyboard_owner()
            assert typed_into(app, "h")
            shot("6-after-tray-stop")

        # Quit from the panel: the engine is stopped first, then the keyboard
        # goes back as the program ends.
        panel = user.open_panel()
        quit_link = element_rect(driver, "#link-quit")
        assert not engine_holders([keyboard_owner(), active_window()])
        click(panel, quit_link)
        assert wait_until(lambda: "Quit requested from the panel" in shell.log(), 20)
        assert wait_until(lambda: not visible_windows("^Hand Gesture Controller$"), 30)
        assert wait_until(lambda: not panel_windows(), 30)
        assert wait_until(lambda: keyboard_owner() == "Notes", 10), keyboard_owner()
        assert typed_into(app, "g")
        shot("7-after-quit")
    finally:
        driver.close()
    log = shell.log()
    # The engine was stopped, and let go of what it held, before the end.
    assert "Quit requested from the panel" in log
    assert app.keys() == ["a", "Right", "b", "c", "d", "f", *(["h"] if tray else []), "g"], (
        app.keys())
