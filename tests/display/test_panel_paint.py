"""The panel's pixels with the real WebKit: a panel changed while it is open
paints exactly like a panel that starts on the same settings, on a plain X
desktop and, when with-display runs a compositor (GESTRIX_COMPOSITED=1,
GESTRIX_COMPOSITOR names it), on a composited one; the window is its rounded
card on every desktop, with nothing square around it; and a normal start,
show, hide and quit print no GTK, GDK or GLib warnings. The captures stay in
build/shots/panel-paint*/."""

import re
import shutil
import subprocess
import time

import numpy
import pytest
from PIL import Image

from feedback_support import PointerGrab
from shell_support import (PROGRAM, Shell, WebDriver, captures, panel_suite_marks, start_tray_host,
                           stop_tray_host, visible_windows, wait_until, window_geometry)

pytestmark = panel_suite_marks()

CAPTURES = captures("panel-paint")
START = 120
PAGE_LOADED = "Panel page loaded: "
# Anti-aliasing may differ a little between two runs; a ghost row or a stale
# label differs in thousands of pixels.
FUZZ = "10%"
MAX_DIFFERENT_PIXELS = 200

CONSOLE_FAULT = re.compile(r"\b(Gtk|Gdk|GLib[-\w]*)-(WARNING|CRITICAL)\b")


def capture(window, name):
    """The window's own pixels (what it drew, not what lies under it)."""
    CAPTURES.mkdir(parents=True, exist_ok=True)
    path = CAPTURES / f"{name}.png"
    subprocess.run(["import", "-window", str(window), str(path)], check=True, timeout=30,
                   capture_output=True)
    return path


def different_pixels(a, b, diff=None):
    """How many pixels of two captures differ by more than FUZZ."""
    result = subprocess.run(["compare", "-metric", "AE", "-fuzz", FUZZ, str(a), str(b),
                             str(diff or "null:")], capture_output=True, text=True, timeout=60)
    return int(float(result.stderr.split()[0]))


def spread(path):
    """The standard deviation of a capture's levels: 0 for a window that shows
    only its ground, before the page's first frame."""
    out = subprocess.run(["convert", str(path), "-format", "%[fx:standard_deviation]", "info:"],
                         capture_output=True, text=True, timeout=30).stdout
    return float(out or 0)


def settled(take, name, timeout, painted=True):
    """take(name)'s capture once two in a row agree (and, when `painted`, once
    the page has drawn): WebKit paints a moment after the window maps and
    after each change."""
    previous = None
    deadline = time.monotonic() + timeout
    while True:
        path = take(name)
        drawn = not painted or spread(path) > 0.05
        if drawn and previous and different_pixels(previous, path) == 0:
            return path
        if time.monotonic() > deadline:
            raise AssertionError(f"the panel never settled; last capture: {path}")
        previous = CAPTURES / f"{name}-previous.png"
        shutil.copy(path, previous)
        time.sleep(0.5)


def settled_capture(window, name, timeout=90):
    """The window's own pixels once its page is painted and settled."""
    return settled(lambda n: capture(window, n), name, timeout)


def panel_windows():
    """The panel's window; the tray icon's carries the same title."""
    return [w for w in visible_windows("^Corvanti AI$") if window_geometry(w)[2:] == (380, 620)]


def panel_window():
    windows = wait_until(panel_windows, 30)
    assert len(windows) == 1, windows
    return windows[0]


def element_rect(driver, selector):
    return driver.run("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                      " done([r.x, r.y, r.width, r.height]);", selector)


def click(window, rect, across=0.5):
    """A real click through the X server at a point of an element's box."""
    x, y, _, _ = window_geometry(window)
    left, top, width, height = rect
    subprocess.run(["xdotool", "mousemove", str(int(x + left + width * across)),
                    str(int(y + top + height / 2)), "click", "1"], check=True, timeout=10)


def park_pointer():
    """Out of the panel, so that no hover look differs between two runs."""
    subprocess.run(["xdotool", "mousemove", "0", "0"], check=True, timeout=10)


def same_picture(changed, fresh):
    diff = CAPTURES / f"diff-{changed.stem}-{fresh.stem}.png"
    count = different_pixels(changed, fresh, diff)
    assert count <= MAX_DIFFERENT_PIXELS, (
        f"{count} pixels differ between {changed} and {fresh} (differences marked in {diff})")


@pytest.fixture
def tray_host():
    """A system tray, as on most desktops: the tray icon then really shows."""
    tray = start_tray_host()
    yield tray
    stop_tray_host(tray)


def test_a_changed_panel_paints_like_a_fresh_one(tmp_path, tray_host):
    if CAPTURES.exists():
        shutil.rmtree(CAPTURES)

    # The panel opens on the defaults; the mode and a dial change while it is open.
    first = Shell(tmp_path / "changed")
    first.write_settings({"mode": "navigate"})
    driver = WebDriver(PROGRAM, first.env)
    try:
        # Shown once the page listens, so that it learns how it was opened.
        assert first.wait_log(PAGE_LOADED), first.log()
        assert first.run_again().returncode == 0
        window = panel_window()
        settled_capture(window, "1-opened")

        click(window, element_rect(driver, '#mode-seg button[value="swipe"]'))
        assert wait_until(lambda: driver.invoke("get_settings")["ok"]["mode"] == "swipe", 20)
        # The dial's far right end is its highest level.
        click(window, element_rect(driver, "#dial-swipe_sensitivity input"), across=0.99)
        assert wait_until(
            lambda: driver.invoke("get_settings")["ok"]["swipe_sensitivity"] == 5, 20)
        # No label takes a selection: not the status line, nor a dial level,
        # nor the whole page.
        for label in ("#state-text", "#dial-swipe_sensitivity .dial-level"):
            x, y, _, _ = window_geometry(window)
            left, top, width, height = element_rect(driver, label)
            subprocess.run(["xdotool", "mousemove", str(int(x + left + width / 2)),
                            str(int(y + top + height / 2)), "click", "--repeat", "2", "1"],
                           check=True, timeout=10)
        subprocess.run(["xdotool", "key", "ctrl+a"], check=True, timeout=10)
        assert driver.run("done(String(window.getSelection()));") == ""
        quit_link = element_rect(driver, "#link-quit")
        park_pointer()
        changed = settled_capture(window, "2-changed")
        settings = (first.home / ".corvanti_settings.json").read_text()
    finally:
        driver.close()

    # A fresh panel on the saved settings, started as users start it: shown,
    # hidden, shown again and quit from the page.
    second = Shell(tmp_path / "fresh")
    (second.home / ".corvanti_settings.json").write_text(settings)
    second.start()
    try:
        assert wait_until(second.listening, START), second.log()
        assert second.wait_log(PAGE_LOADED), second.log()
        assert second.run_again().returncode == 0
        window = panel_window()
        park_pointer()
        fresh = settled_capture(window, "3-fresh")
        same_picture(changed, fresh)

        # Escape on the page hides the panel (the panel has the keyboard).
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=10)
        assert wait_until(lambda: not panel_windows(), 20)
        assert second.run_again().returncode == 0
        window = panel_window()
        same_picture(settled_capture(window, "4-shown-again"), fresh)

        click(window, quit_link)
        assert second.proc.wait(30) == 0
    finally:
        second.stop()
    console = second.proc.stderr.read()
    faults = [line for line in console.splitlines() if CONSOLE_FAULT.search(line)]
    assert not faults, console


# ---- the same panel at every opening -----------------------------------------

DESKTOP = "#808080"
DESKTOP_LEVEL = 128
# Around the window: where a compositor's own shadow of the window would fall.
MARGIN = 30
OPENINGS = 6
# Two openings of one program draw the same pixels; a ground laid twice, a
# missing close button or a hover look differs by far more.
OPENING_FUZZ = "2%"


def screen_region(name, window=None, geometry=None):
    """The screen as a user sees it around the window (or where it was): its
    pixels over what lies under them and MARGIN pixels of desktop on each
    side."""
    x, y, width, height = geometry or window_geometry(window)
    CAPTURES.mkdir(parents=True, exist_ok=True)
    path = CAPTURES / f"{name}.png"
    subprocess.run(["import", "-window", "root", "-crop",
                    f"{width + 2 * MARGIN}x{height + 2 * MARGIN}+{x - MARGIN}+{y - MARGIN}",
                    "+repage", str(path)], check=True, timeout=30, capture_output=True)
    return path


def settled_screen(window, name, timeout=60, geometry=None):
    """The screen around the window once settled (and, for a window, once its
    page has drawn)."""
    return settled(lambda n: screen_region(n, window, geometry), name, timeout,
                   painted=geometry is None)


def differing(a, b, diff):
    result = subprocess.run(["compare", "-metric", "AE", "-fuzz", OPENING_FUZZ, str(a), str(b),
                             str(diff)], capture_output=True, text=True, timeout=60)
    return int(float(result.stderr.split()[0]))


def levels(path, geometry):
    """The lowest and highest grey level of a part of a capture."""
    out = subprocess.run(["convert", str(path), "-crop", geometry, "+repage", "-colorspace",
                          "gray", "-format", "%[fx:minima.r*255] %[fx:maxima.r*255]", "info:"],
                         capture_output=True, text=True, timeout=30).stdout.split()
    return float(out[0]), float(out[1])


def press(key):
    subprocess.run(["xdotool", "key", key], check=True, timeout=10)


# The card's corner radius in the page (and the window's shape).
CARD_RADIUS = 16
# A shadow drawn around the card may be a little darker at its corners than
# beside its sides (rounding); a square one is tens of levels darker there.
SHADOW_TOLERANCE = 6


def card_outline_faults(shot, width, height):
    """What would show a square around the rounded card in a capture of the
    screen around the window (MARGIN pixels on each side): beyond the card's
    outline (the window's rectangle with rounded corners) there may be only
    the desktop, or a shadow that follows the outline. So each pixel beyond a
    corner's curve must be at least as light as the pixels beside the card's
    straight sides at the same distance from the card, where a square shadow
    or frame is darker; and the capture's own border is the desktop."""
    levels_ = numpy.asarray(Image.open(shot).convert("L"), dtype=float)
    rows, columns = numpy.mgrid[0:levels_.shape[0], 0:levels_.shape[1]]
    # Distance of each pixel's centre from the card's rounded outline.
    across = numpy.abs(columns + 0.5 - (MARGIN + width / 2)) - (width / 2 - CARD_RADIUS)
    down = numpy.abs(rows + 0.5 - (MARGIN + height / 2)) - (height / 2 - CARD_RADIUS)
    at_corner = (across > 0) & (down > 0)
    distance = (numpy.hypot(numpy.maximum(across, 0), numpy.maximum(down, 0)) +
                numpy.minimum(numpy.maximum(across, down), 0) - CARD_RADIUS)
    # The curve's own anti-aliasing lies within a pixel of it.
    beyond = distance > 1.0
    steps = numpy.floor(distance).astype(int)
    faults = []
    for step in numpy.unique(steps[beyond & at_corner]):
        beside = levels_[beyond & ~at_corner & (steps == step)]
        reference = numpy.median(beside) if beside.size else DESKTOP_LEVEL
        corner = levels_[beyond & at_corner & (steps == step)]
        if corner.min() < reference - SHADOW_TOLERANCE:
            faults.append(f"{step} px beyond the corners: level {corner.min():.0f}, "
                          f"beside the sides {reference:.0f}")
    border = numpy.concatenate([levels_[0], levels_[-1], levels_[:, 0], levels_[:, -1]])
    if (border != DESKTOP_LEVEL).any():
        faults.append(f"not the desktop {MARGIN} px around the window")
    return faults


def test_every_opening_shows_the_same_panel_and_one_escape_hides_it(tmp_path):
    """Shown by a second launch at once after the start (the page may not have
    loaded yet), then hidden with Escape and shown again, several times; once
    hidden while the pointer was on a link, which it then left. Every opening
    draws the same pixels, the close button included, in the window and on the
    screen as the user sees it; with or without a compositor, nothing square
    lies around the rounded card, and nothing is left of the panel on the
    desktop once it is hidden."""
    subprocess.run(["xsetroot", "-solid", DESKTOP], check=True, timeout=10)
    park_pointer()
    shell = Shell(tmp_path / "openings")
    shell.start()
    try:
        assert wait_until(shell.listening, START), shell.log()
        assert shell.run_again().returncode == 0
        first = None  # (the window's own pixels, the screen around it)
        for opening in range(OPENINGS):
            window = panel_window()
            # Compared once the page has drawn it.
            assert shell.wait_log(PAGE_LOADED), shell.log()
            own = settled_capture(window, f"own-{opening}")
            shot = settled_screen(window, f"opening-{opening}")
            _, _, width, height = window_geometry(window)
            if first is None:
                first = (own, shot)
            else:
                diff = CAPTURES / f"diff-own-{opening}.png"
                count = differing(first[0], own, diff)
                assert count <= MAX_DIFFERENT_PIXELS, (
                    f"opening {opening}: {count} pixels of the window differ from the first "
                    f"opening ({first[0]} and {own}; differences marked in {diff})")
                diff = CAPTURES / f"diff-opening-{opening}.png"
                count = differing(first[1], shot, diff)
                assert count <= MAX_DIFFERENT_PIXELS, (
                    f"opening {opening}: {count} pixels on the screen differ from the first "
                    f"opening ({first[1]} and {shot}; differences marked in {diff})")
            faults = card_outline_faults(shot, width, height)
            assert not faults, f"opening {opening}: a square around the card in {shot}: {faults}"
            if opening == 2:
                # The pointer rests on the "Quit" link (bottom centre of the
                # card, right of the dot), then goes to the tray while a menu
                # holds it (the page is told of no leave then), and the
                # panel hides.
                x, y, width, height = window_geometry(window)
                subprocess.run(["xdotool", "mousemove", str(x + width // 2 + 22),
                                str(y + height - 24)], check=True, timeout=10)
                hovered = settled_capture(window, "own-2-hovered")
                assert differing(first[0], hovered, CAPTURES / "diff-hovered.png") > 0, (
                    "the pointer missed the Quit link")
                with PointerGrab():
                    park_pointer()
                    time.sleep(0.3)
            # One Escape hides the panel, at every opening.
            geometry = window_geometry(window)
            press("Escape")
            assert wait_until(lambda: not panel_windows(), 10), f"opening {opening}"
            park_pointer()
            # Only the desktop where the panel was (a compositor repaints it
            # a moment after the window goes).
            left = settled_screen(None, f"hidden-{opening}", geometry=geometry)
            assert levels(left, "100%x100%+0+0") == (DESKTOP_LEVEL, DESKTOP_LEVEL), (
                f"after opening {opening}, the panel left pixels on the desktop: {left}")
            assert shell.run_again().returncode == 0
    finally:
        shell.stop()
    log = shell.log()
    # Which came first, the showing or the page, is the machine's choice;
    # say which the first opening met.
    shown = log.find("Another copy was opened")
    loaded = log.find(PAGE_LOADED)
    print("first opening", "before" if shown < loaded else "after", "the page loaded")


def box_colours(path, rect):
    """The colours of a box of the window's capture: its centre pixel and the
    brightest pixel of its edge (where its frame is drawn)."""
    left, top, width, height = (round(v) for v in rect)
    centre = subprocess.run(["convert", str(path), "-format",
                             f"%[pixel:p{{{left + width // 2},{top + height // 2}}}]", "info:"],
                            capture_output=True, text=True, timeout=30).stdout
    edge = subprocess.run(["convert", str(path), "-crop", f"{width}x{height}+{left}+{top}",
                           "+repage", "-fill", "black", "-draw", f"rectangle 3,3 {width - 4},{height - 4}",
                           "-format", "%[fx:maxima.r*255] %[fx:maxima.g*255] %[fx:maxima.b*255]",
                           "info:"], capture_output=True, text=True, timeout=30).stdout
    return centre, tuple(float(v) for v in edge.split())


def test_the_unticked_autostart_box_shows_in_the_pages_colours(tmp_path):
    shell = Shell(tmp_path / "box")
    driver = WebDriver(PROGRAM, shell.env)
    try:
        assert shell.wait_log(PAGE_LOADED), shell.log()
        assert shell.run_again().returncode == 0
        window = panel_window()
        park_pointer()
        driver.run("document.getElementById('autostart-box').scrollIntoView({block: 'center'});"
                   " done(true);")
        rect = element_rect(driver, "#autostart-box")
        assert driver.run("done(document.getElementById('autostart-box').checked);") is False
        shot = settled_capture(window, "autostart-unticked")
        centre, edge = box_colours(shot, rect)
        # Framed in the page's primary colour (#FFBD39), not a near-black square.
        red, green, blue = edge
        assert red > 200 and green > 130 and red - blue > 60, (edge, shot)
        level = [int(v) for v in re.findall(r"\d+", centre)[:3]]
        assert sum(level) / 3 > 40, (centre, shot)
    finally:
        driver.close()
