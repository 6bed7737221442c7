"""Helpers of the desktop shell's display tests: the program run in a private
home and temporary folder with its own single-instance port, a resources
folder with a fake engine, a plain application window that records its keys
and who has the keyboard, and a small WebDriver client (WebKitWebDriver) that
runs scripts in the real panel page."""

import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import numpy
import pytest

RESOURCES = Path(os.environ["GESTRIX_RESOURCES"])
SOURCE = Path(os.environ["GESTRIX_SOURCE_DIR"])
APP = RESOURCES.parent / "app"
PROGRAM = APP / "bin" / "corvanti_desktop"
SHOTS = RESOURCES.parent / "shots"
PAGE_BUILT_IN = (SOURCE / "shell" / "web" / "index.html").exists()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    """Whether something on this machine accepts connections on `port`."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_until(check, timeout, step=0.05):
    """Polls check() until it gives something true; its last answer."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


# The first lines of a stand-in engine: as the entry script does, it lets in
# the stop signals the shell keeps blocked while the engine starts (a shell
# script cannot, so it runs itself again once they are).
LETS_IN_STOP_SIGNALS = """#!/bin/sh
[ -n "$FAKE_ENGINE_SIGNALS_IN" ] || FAKE_ENGINE_SIGNALS_IN=1 exec /usr/bin/python3 -c '
import os, signal, sys
signal.pthread_sigmask(signal.SIG_UNBLOCK, signal.valid_signals())
os.execv("/bin/sh", ["sh"] + sys.argv[1:])' "$0" "$@"
"""

FAKE_ENGINE = LETS_IN_STOP_SIGNALS + """# Records how the shell started it, then waits to be stopped.
/usr/bin/python3 - "$@" <<'PY'
import json, os, sys
record = {"argv": sys.argv[1:], "cwd": os.getcwd(), "pid": os.getppid(),
          "env": {k: os.environ.get(k) for k in ("PYTHONPATH", "PYTHONDONTWRITEBYTECODE",
                                                 "GESTRIX_CAMERA_0")}}
path = os.path.join(os.environ["HOME"], "engine-started.json")
with open(path + ".part", "w") as f:
    json.dump(record, f)
os.rename(path + ".part", path)
PY
echo "fake engine running"
echo "INFO: fake engine log line" >&2
exec sleep 60
"""


def fake_app(folder):
    """A copy of the program beside a resources folder whose interpreter is a
    script that records its start."""
    folder = Path(folder)
    (folder / "bin").mkdir(parents=True)
    shutil.copy2(PROGRAM, folder / "bin" / "corvanti_desktop")
    interpreter = folder / "Resources" / "python-embed" / "bin" / "python3"
    interpreter.parent.mkdir(parents=True)
    interpreter.write_text(FAKE_ENGINE)
    interpreter.chmod(0o755)
    (folder / "Resources" / "python").mkdir()
    (folder / "Resources" / "python" / "entrypoint.pyc").write_bytes(b"not run")
    return folder / "bin" / "corvanti_desktop"


class Shell:
    """One run of corvanti_desktop with its own home, temporary folder and
    single-instance port."""

    def __init__(self, root, program=PROGRAM, port=None, env=None):
        self.root = Path(root)
        self.home = self.root / "home"
        self.tmp = self.root / "tmp"
        # The single-instance lock lives in the runtime folder: one per run.
        self.runtime = self.root / "run"
        self.home.mkdir(parents=True, exist_ok=True)
        self.tmp.mkdir(exist_ok=True)
        self.runtime.mkdir(mode=0o700, exist_ok=True)
        self.program = Path(program)
        self.port = port or free_port()
        self.env = dict(os.environ)
        self.env.update({"HOME": str(self.home), "TMPDIR": str(self.tmp),
                         "CORVANTI_INSTANCE_PORT": str(self.port), "NO_AT_BRIDGE": "1",
                         "XDG_RUNTIME_DIR": str(self.runtime)})
        self.env.update(env or {})
        self.proc = None

    @property
    def log_path(self):
        return self.tmp / "corvanti_debug.log"

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=60):
        return wait_until(lambda: text in self.log(), timeout)

    def listening(self):
        """Whether the single-instance listener accepts connections (a bare
        connection, without "show", raises nothing)."""
        return accepts(self.port)

    def write_settings(self, settings):
        (self.home / ".corvanti_settings.json").write_text(json.dumps(settings, indent=2))

    def start(self, *args, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        self.proc = subprocess.Popen([str(self.program), *args], env=self.env,
                                     stdout=stdout, stderr=stderr, text=True)
        return self

    def run_again(self, timeout=30, env=None):
        """A second launch, to its end."""
        environ = dict(self.env)
        environ.update(env or {})
        return subprocess.run([str(self.program)], env=environ, capture_output=True, text=True,
                              timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


def visible_windows(name):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                           capture_output=True, text=True, timeout=10).stdout.split()
    return [int(w) for w in found]


def window_geometry(window):
    info = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True,
                          timeout=10).stdout
    values = {}
    for line in info.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            if line.startswith(key + ":"):
                values[key] = int(line.split(":")[1])
    return (values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"],
            values["Height"])


def xprop(window, *names):
    return subprocess.run(["xprop", "-id", str(window), *names], capture_output=True,
                          text=True, timeout=10).stdout


def screenshot(name, painted=None):
    """The whole screen into build/shots/<name>.png; with `painted` (a window),
    once that window shows more than black (WebKit paints a moment after the
    window maps)."""
    SHOTS.mkdir(exist_ok=True)
    path = SHOTS / f"{name}.png"

    def take():
        subprocess.run(["import", "-window", "root", str(path)], check=True, timeout=30)
        if painted is None:
            return True
        x, y, width, height = window_geometry(painted)
        mean = subprocess.run(["convert", str(path), "-crop", f"{width}x{height}+{x}+{y}",
                               "-format", "%[fx:mean]", "info:"], capture_output=True,
                              text=True, timeout=30).stdout
        return float(mean or 0) > 0.02

    if painted is not None and wait_until(take, 20, step=0.3):
        time.sleep(1.0)  # let the page finish its first paint and transitions
    take()
    return path


def process_alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except FileNotFoundError:
        return False
    return "\nState:\tZ" not in status


# A plain Tk application that writes down every key it receives.
KEY_APP = r"""
import sys, tkinter
name, record, geometry = sys.argv[1:4]
out = open(record, "a", buffering=1)
root = tkinter.Tk(className="Keyrecorder")
root.title(name)
root.geometry(geometry)
tkinter.Label(root, text=name, font=("DejaVu Sans", 20)).pack(expand=True, fill="both")
root.bind_all("<KeyPress>", lambda event: out.write(event.keysym + "\n"))
root.mainloop()
"""


class KeyApp:
    """A plain application's window of its own that records the keys it is
    given."""

    def __init__(self, folder, name, geometry):
        self.name = name
        self.record = folder / f"{name}.keys"
        self.record.touch()
        self.proc = subprocess.Popen([sys.executable, "-c", KEY_APP, name, str(self.record),
                                      geometry])
        windows = wait_until(lambda: visible_windows(f"^{name}$"), 30)
        assert len(windows) == 1, windows
        self.window = windows[0]

    def keys(self):
        return self.record.read_text().split()

    def take_keyboard(self):
        """A click into it, as the user gives a window the keyboard."""
        x, y, width, height = window_geometry(self.window)
        subprocess.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2),
                        "click", "1"], check=True, timeout=10)
        assert wait_until(lambda: keyboard_owner() == self.name, 10), keyboard_owner()

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def x_run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=10).stdout


def parent_of(window):
    for line in x_run("xwininfo", "-children", "-id", str(window)).splitlines():
        if line.strip().startswith("Parent window id:"):
            return int(line.split()[3], 16)
    return None


def window_name(window):
    """The WM_NAME of the window or of the nearest window above it that has
    one (the focus may be on a toolkit's inner window)."""
    while window:
        out = x_run("xprop", "-id", str(window), "WM_NAME")
        if " = " in out:
            return out.split(" = ", 1)[1].strip().strip('"')
        window = parent_of(window)
    return None


def keyboard_owner():
    """The name of the window that has the X keyboard focus (None for the
    root, PointerRoot or nothing)."""
    focus = x_run("xdotool", "getwindowfocus", "-f").strip()
    if not focus.isdigit() or int(focus) <= 1:
        return None
    return window_name(int(focus))


def active_window():
    """The name of the window the window manager calls active."""
    out = x_run("xprop", "-root", "_NET_ACTIVE_WINDOW")
    if "# 0x" not in out:
        return None
    window = int(out.rsplit("# ", 1)[1].split(",")[0], 16)
    return window_name(window) if window else None


def press(key):
    subprocess.run(["xdotool", "key", key], check=True, timeout=10)


def typed_into(app, key):
    """Types a key as the user would; whether `app` received it."""
    before = app.keys().count(key)
    press(key)
    return bool(wait_until(lambda: app.keys().count(key) > before, 5))


def panel_windows():
    """The panel's windows that show (the tray icon's window carries the
    same title)."""
    return [w for w in visible_windows("^Corvanti AI$") if window_geometry(w)[2:] == (380, 620)]


class WebDriver:
    """WebKitWebDriver driving the program (started with --automation) and
    running scripts in its panel page."""

    def __init__(self, program, env):
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_until(lambda: accepts(self.port), 20)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": str(program), "args": ["--automation"]}}}}
        self.session = self._call("POST", "/session", caps, timeout=180)["sessionId"]

    def _call(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            raise AssertionError(f"WebDriver {method} {path}: {error.read().decode()}") from None

    def run(self, script, *args):
        """Runs an async script; it ends by calling done(value)."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + script
        return self._call("POST", f"/session/{self.session}/execute/async",
                          {"script": wrapped, "args": list(args)})

    def invoke(self, command, args=None):
        """{'ok': answer} or {'error': text}, as the page's promise settles."""
        return self.run("window.__CORVANTI__.invoke(arguments[0], arguments[1])"
                        ".then(v => done({ok: v}), e => done({error: e}));",
                        command, args or {})

    def url(self):
        return self._call("GET", f"/session/{self.session}/url")

    def close(self):
        # The program is the driver's child: a driver that ends before it has
        # closed the session (slow under load) leaves it running, with its
        # panel and tray icon in the way of the next test.
        program = children(self.driver.pid)
        try:
            self._call("DELETE", f"/session/{self.session}", timeout=15)
        except Exception:  # the program may already be gone
            pass
        self.driver.terminate()
        try:
            self.driver.wait(10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
        end_processes(program)


def children(pid, zombies=False):
    """The live child processes of `pid`; with `zombies`, the ended ones that
    nobody has reaped."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            status = Path(f"/proc/{entry}/status").read_text()
        except OSError:
            continue
        if f"\nPPid:\t{pid}\n" in status and ("\nState:\tZ" in status) == zombies:
            found.append(int(entry))
    return found


def end_processes(pids, grace=10):
    """SIGTERM, then SIGKILL for whatever is still there after `grace` seconds."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    if not wait_until(lambda: not any(process_alive(p) for p in pids), grace):
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def panel_suite_marks():
    """What a suite that drives the real panel page needs: the program with
    its page, WebKit's WebDriver, and xdotool for real clicks and keys."""
    return [
        pytest.mark.skipif(not PROGRAM.exists(), reason="corvanti_desktop is not built"),
        pytest.mark.skipif(not PAGE_BUILT_IN, reason="the panel page is not in the build"),
        pytest.mark.skipif(not shutil.which("WebKitWebDriver"),
                           reason="WebKitWebDriver (webkit2gtk-driver) is missing"),
        pytest.mark.skipif(not shutil.which("xdotool"), reason="xdotool clicks and types"),
    ]


# The look of each desktop the display tests run on (with-display sets these).
COMPOSITED = os.environ.get("GESTRIX_COMPOSITED") == "1"
# Which compositor runs (xcompmgr when with-display does not say); None without one.
COMPOSITOR = os.environ.get("GESTRIX_COMPOSITOR", "xcompmgr") if COMPOSITED else None


def captures(name):
    """The folder for a suite's screenshots, one per desktop look."""
    return SHOTS / (f"{name}-{COMPOSITOR}" if COMPOSITOR else name)


def start_tray_host():
    """A system tray at the top right of the screen (trayer), as on most
    desktops, so that the tray icon really shows; None without trayer."""
    if not shutil.which("trayer"):
        return None
    return subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                             "request", "--height", "32", "--SetDockType", "true"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_tray_host(host):
    if host is not None:
        host.terminate()
        host.wait(10)


def menu_open(pid):
    """Whether the program `pid` shows its tray menu (a popup of its own)."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                           capture_output=True, text=True, timeout=10).stdout.split()
    for window in found:
        try:
            _, _, width, height = window_geometry(window)
        except KeyError:  # gone meanwhile
            continue
        if width > 100 and height > 60 and (width, height) != (380, 620):
            return True
    return False


def tray_choose(pid, presses, patience=120):
    """Clicks the tray icon (trayer at the top right of the screen) until the
    menu shows, then picks the item `presses` steps down."""
    width = int(subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True,
                               timeout=10).stdout.split()[0])

    def click_open():
        subprocess.run(["xdotool", "mousemove", str(width - 16), "16", "click", "1"], check=True,
                       timeout=10)
        return wait_until(lambda: menu_open(pid), 3, step=0.2)

    # The icon shows once the tray host has embedded it.
    assert wait_until(click_open, patience, step=0.5), "the tray menu never opened"
    subprocess.run(["xdotool", "key", *(["Down"] * presses), "Return"], check=True, timeout=10)
    assert wait_until(lambda: not menu_open(pid), 20)


def page_process(pid):
    """The panel page's process (WebKit's web process) of the program `pid`;
    None while there is none."""
    for child in children(pid):
        try:
            if os.readlink(f"/proc/{child}/exe").endswith("/WebKitWebProcess"):
                return child
        except OSError:  # gone meanwhile
            continue
    return None


# ---- the card's pixels -----------------------------------------------------

PANEL_TITLE = "Corvanti AI"
PANEL_SIZE = (380, 620)
# The card's corners lie outside the window's rounded shape: never seen.
CARD_RADIUS = 16
# Anti-aliasing may differ a little between two frames of the same page; a
# missing section, another mode or an empty card differs in thousands.
LEVEL_FUZZ = 26
MOST_DIFFERENT = 200


def card_mask(width, height):
    """The pixels inside the card's rounded outline."""
    rows, columns = numpy.mgrid[0:height, 0:width]
    across = numpy.maximum(numpy.abs(columns + 0.5 - width / 2) - (width / 2 - CARD_RADIUS), 0)
    down = numpy.maximum(numpy.abs(rows + 0.5 - height / 2) - (height / 2 - CARD_RADIUS), 0)
    return numpy.hypot(across, down) <= CARD_RADIUS - 1


def differing(frame, finished, mask):
    """How many pixels of the card differ between two frames."""
    levels = numpy.abs(frame[:, :, :3].astype(int) - finished[:, :, :3].astype(int)).max(axis=2)
    return int(((levels > LEVEL_FUZZ) & mask).sum())


def shows_nothing(frame, mask, desktop_level):
    """On a composited screen a window that has drawn nothing yet is
    transparent, or holds the desktop X copied into it at the mapping: the
    user sees no panel there yet."""
    card = frame[mask]
    return bool((card[:, 3] == 0).all() or (card[:, :3] == desktop_level).all())


def watch_from_mapping(x, seconds, patience=120):
    """Finds the panel's window, waits for it to map, then takes its pixels as
    fast as X gives them for `seconds`: (window, [(seconds after the mapping,
    pixels)])."""
    deadline = time.monotonic() + patience
    window = None
    while time.monotonic() < deadline:
        window = window or x.find(PANEL_TITLE, PANEL_SIZE)
        if window and x.viewable(window):
            break
    else:
        raise AssertionError("the panel never showed")
    mapped = time.monotonic()
    frames = []
    while time.monotonic() - mapped < seconds:
        pixels = x.pixels(window, *PANEL_SIZE)
        if pixels is not None:
            frames.append((time.monotonic() - mapped, pixels))
    return window, frames


# ---- fast looks at windows -------------------------------------------------

class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong),
                ("blue_mask", ctypes.c_ulong), ("obdata", ctypes.c_void_p)]


class XWindowAttributes(ctypes.Structure):
    """Xlib's XWindowAttributes, for XGetWindowAttributes through ctypes."""

    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
# A window may unmap or go between two requests: its errors answer "not there".
_ignore_x_errors = _X_ERROR_HANDLER(lambda display, error: 0)
IS_VIEWABLE = 2  # map_state of a mapped window whose ancestors are mapped
_Z_PIXMAP = 2


class XWindows:
    """Looks at windows on a connection of our own, quick enough to catch each
    frame of a window from the moment it maps: where a window is, whether it
    is mapped, and its own pixels (what it drew, even under a compositor)."""

    def __init__(self):
        x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSetErrorHandler.argtypes = [_X_ERROR_HANDLER]
        x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                             ctypes.POINTER(XWindowAttributes)]
        x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                   ctypes.POINTER(ctypes.c_uint)]
        x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_void_p)]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(_XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_int)]
        x11.XSetErrorHandler(_ignore_x_errors)
        self.x11 = x11
        self.dpy = x11.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open the X display")
        self.root = x11.XDefaultRootWindow(self.dpy)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)

    def _children(self, window):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        kids, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x11.XQueryTree(self.dpy, window, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(kids), ctypes.byref(count)):
            return []
        found = [kids[i] for i in range(count.value)]
        if kids:
            self.x11.XFree(kids)
        return found

    def _name(self, window):
        text = ctypes.c_void_p()
        if not self.x11.XFetchName(self.dpy, window, ctypes.byref(text)) or not text.value:
            return None
        name = ctypes.string_at(text.value).decode(errors="replace")
        self.x11.XFree(text)
        return name

    def _attributes(self, window):
        attributes = XWindowAttributes()
        if not self.x11.XGetWindowAttributes(self.dpy, window, ctypes.byref(attributes)):
            return None
        return attributes

    def find(self, title, size):
        """A window of that title and size, mapped or not: a top-level one or
        a window manager's frame's client; None when there is none yet."""
        for top in self._children(self.root):
            for window in [top, *self._children(top)]:
                if self._name(window) == title:
                    attributes = self._attributes(window)
                    if attributes and (attributes.width, attributes.height) == tuple(size):
                        return window
        return None

    def viewable(self, window):
        attributes = self._attributes(window)
        return attributes is not None and attributes.map_state == IS_VIEWABLE

    def focus(self):
        """The window that has the keyboard focus (its id; 0 or 1 for none or
        PointerRoot)."""
        window, revert = ctypes.c_ulong(), ctypes.c_int()
        self.x11.XGetInputFocus(self.dpy, ctypes.byref(window), ctypes.byref(revert))
        return window.value

    def pixels(self, window, width, height):
        """The window's own pixels as an RGBA array (height x width x 4; alpha
        is the window's own, meaningful for a window with an alpha channel),
        or None when the window is not viewable."""
        return self._image(window, 0, 0, width, height)

    def screen(self, x, y, width, height):
        """What the screen shows in that rectangle, as the user sees it
        (composited, whichever windows are there): RGBA, alpha meaningless."""
        return self._image(self.root, x, y, width, height)

    def _image(self, drawable, x, y, width, height):
        image = self.x11.XGetImage(self.dpy, drawable, x, y, width, height, 0xFFFFFFFF,
                                   _Z_PIXMAP)
        if not image:
            return None
        try:
            got = image.contents
            if got.bits_per_pixel != 32:
                raise AssertionError(f"a {got.bits_per_pixel}-bit window image")
            raw = ctypes.string_at(got.data, got.bytes_per_line * got.height)
            rows = numpy.frombuffer(raw, dtype=numpy.uint8).reshape(got.height, got.bytes_per_line)
            bgra = rows[:, :got.width * 4].reshape(got.height, got.width, 4)
            return bgra[:, :, [2, 1, 0, 3]].copy()
        finally:
            self.x11.XFree(image.contents.data)
            self.x11.XFree(image)
