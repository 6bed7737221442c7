"""Each opening of the panel starts from the look of its first one: no hover
or focus look from the showing before (the close button's red after closing
with it, "Guide" lit after Escape with the pointer on it, a focus ring after
a click on "Guide"), only the hover look of a control the pointer is really
over. Real clicks, keys and pointer moves through the X server on the real
WebKit; on a plain desktop and, when with-display runs a compositor
(GESTRIX_COMPOSITED=1), on a composited one. Captures in
build/shots/panel-looks*/."""

import shutil
import subprocess
import time


from shell_support import (PROGRAM, Shell, WebDriver, captures, panel_suite_marks, visible_windows,
                           wait_until, window_geometry)

pytestmark = panel_suite_marks()

CAPTURES = captures("panel-looks")
START = 120
PAGE_LOADED = "Panel page loaded: "
# Around a control: its focus ring is drawn outside its box.
RING = 4
# Two openings of one program draw a control with the same pixels; a hover
# or focus look changes dozens.
FUZZ = "10%"
MOST_DIFFERENT = 2


def panel_windows():
    # The tray icon's window carries the same title.
    return [w for w in visible_windows("^Corvanti AI$") if window_geometry(w)[2:] == (380, 620)]


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=60)


def capture(window, name):
    CAPTURES.mkdir(parents=True, exist_ok=True)
    path = CAPTURES / f"{name}.png"
    run("import", "-window", str(window), str(path))
    return path


def spread(path):
    return float(run("convert", str(path), "-format", "%[fx:standard_deviation]", "info:").stdout
                 or 0)


def different_pixels(a, b, diff=None):
    result = run("compare", "-metric", "AE", "-fuzz", FUZZ, str(a), str(b), str(diff or "null:"))
    return int(float(result.stderr.split()[0]))


def settled(window, name, timeout=60):
    """The window's pixels once its page has drawn and two captures in a row
    agree."""
    previous = CAPTURES / f"{name}-previous.png"
    deadline = time.monotonic() + timeout
    while True:
        path = capture(window, name)
        if spread(path) > 0.05 and previous.exists() and different_pixels(previous, path) == 0:
            previous.unlink()
            return path
        assert time.monotonic() < deadline, f"the panel never settled: {path}"
        shutil.copy(path, previous)
        time.sleep(0.4)


def region(path, rect, name):
    """A control's box and RING pixels around it, cut out of a capture."""
    left, top, width, height = rect
    out = CAPTURES / f"{name}.png"
    geometry = (f"{round(width) + 2 * RING}x{round(height) + 2 * RING}"
                f"+{round(left) - RING}+{round(top) - RING}")
    run("convert", str(path), "-crop", geometry, "+repage", str(out))
    return out


def pointer_to(window, rect):
    x, y, _, _ = window_geometry(window)
    left, top, width, height = rect
    subprocess.run(["xdotool", "mousemove", str(int(x + left + width / 2)),
                    str(int(y + top + height / 2))], check=True, timeout=10)


def park_pointer():
    subprocess.run(["xdotool", "mousemove", "0", "0"], check=True, timeout=10)


def click():
    subprocess.run(["xdotool", "click", "1"], check=True, timeout=10)


def press(key):
    subprocess.run(["xdotool", "key", key], check=True, timeout=10)


# How the panel was left at the showing before, and the control whose look
# must not survive it. Each hides the panel with the pointer on the control.
WAYS = [
    # (name, control, what the user does with the pointer on the control:
    # "click" hides the panel; "escape" and "click-leave-escape", a click
    # and then the pointer out of the panel, end with Escape)
    ("closed-with-the-close-button", "#close-btn", "click"),
    ("escape-with-the-pointer-on-guide", "#link-help", "escape"),
    ("escape-after-a-click-on-guide", "#link-help", "click-leave-escape"),
]


def test_every_opening_starts_without_the_last_ones_hover_and_focus(tmp_path):
    shell = Shell(tmp_path / "looks")
    # The guide opens nowhere: only the page's side of the click is tried.
    stubs = tmp_path / "bin"
    stubs.mkdir()
    (stubs / "xdg-open").symlink_to(shutil.which("true"))
    shell.env["PATH"] = f"{stubs}:{shell.env['PATH']}"
    park_pointer()
    driver = WebDriver(PROGRAM, shell.env)

    def rect(selector):
        return driver.run("const r = document.querySelector(arguments[0])"
                          ".getBoundingClientRect(); done([r.x, r.y, r.width, r.height]);",
                          selector)

    def open_panel():
        assert shell.run_again().returncode == 0
        windows = wait_until(panel_windows, 20)
        assert len(windows) == 1, windows
        # Opened centred: the close button shows.
        assert wait_until(lambda: driver.run(
            "done(!document.getElementById('close-btn').hidden);"), 10)
        return windows[0]

    def hidden():
        return wait_until(lambda: not panel_windows(), 10)

    try:
        assert shell.wait_log(PAGE_LOADED, START), shell.log()
        window = open_panel()
        first = settled(window, "first-opening")
        faults = []
        for name, control, action in WAYS:
            box = rect(control)
            reference = region(first, box, f"{name}-first")
            pointer_to(window, box)
            if action.startswith("click"):
                click()
            if action == "click-leave-escape":
                # Only the focus the click gave stays on the control.
                park_pointer()
            if action != "click":
                # The look the pointer gives the control, for the record.
                lit = region(settled(window, f"{name}-pointer-on"), box, f"{name}-pointer-on")
                if action == "escape":
                    assert different_pixels(reference, lit) > MOST_DIFFERENT, (
                        f"{name}: the pointer gave {control} no hover look ({lit})")
                press("Escape")
            assert hidden(), f"{name}: the panel did not hide"
            park_pointer()
            time.sleep(0.3)
            window = open_panel()
            again = region(settled(window, f"{name}-reopened"), box, f"{name}-reopened")
            diff = CAPTURES / f"{name}-diff.png"
            count = different_pixels(reference, again, diff)
            if count > MOST_DIFFERENT:
                faults.append(f"{name}: {count} pixels of {control} differ from the first "
                              f"opening ({reference} and {again}; marked in {diff})")
            focused = driver.run("const e = document.activeElement;"
                                 " done(e === document.body ? '' : e.id || e.tagName);")
            if focused:
                faults.append(f"{name}: the reopened page has {focused} focused")
        assert not faults, "\n".join(faults)

        # The pointer really over a control when the panel opens: that control
        # shows its hover look.
        box = rect("#close-btn")
        reference = region(first, box, "pointer-there-first")
        pointer_to(window, box)
        press("Escape")
        assert hidden()
        window = open_panel()
        there = region(settled(window, "pointer-there"), box, "pointer-there")
        assert different_pixels(reference, there) > MOST_DIFFERENT, (
            f"the close button under the pointer shows no hover look ({there})")
    finally:
        driver.close()
