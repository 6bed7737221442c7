"""The keyboard stays with the application in front while the engine runs, as
the shell starts it: an application that records the keys it receives has
the keyboard; the engine maps its side rail and its camera preview, arms on
a held palm and swipes, and its key reaches the application. Every window of
the engine, mapped or kept withdrawn (its overlay, its Tk root), tells the
window manager that it takes no keyboard input (ICCCM input hint False and no WM_TAKE_FOCUS), so
that none is handed the keyboard, when it maps or when the application goes
and the window manager looks for another window to focus. The rail's stop
button still ends the engine with a click.

Run under openbox, and once more without a window manager (CTest's
display.test_engine_keyboard.no_wm)."""

import ctypes
import ctypes.util
import os
import subprocess
import sys
import threading
import time

import pytest

from engine_support import Engine, Scene, in_order, needs_engine
from shell_support import IS_VIEWABLE, XWindowAttributes

pytestmark = needs_engine

PALM = "open_palm__hagrid_palm.jpg"
SIZE = 240
MIDDLE, RIGHT = (200, 120), (380, 120)
RAIL, PREVIEW = "Corvanti", "Hand Gesture Controller"

# An application the user types into: its window has the keyboard (given by
# the window manager as it maps a new window, and asked for once more, for a
# display without one) and every key it receives is printed.
FRONT_APP = r"""
import tkinter
r = tkinter.Tk()
r.title("front")
r.geometry("240x120+40+40")
r.bind_all("<KeyPress>", lambda e: print("key", e.keysym, flush=True))
r.after(200, r.focus_force)
r.mainloop()
"""


class _WMHints(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_long), ("input", ctypes.c_int),
                ("initial_state", ctypes.c_int), ("icon_pixmap", ctypes.c_ulong),
                ("icon_window", ctypes.c_ulong), ("icon_x", ctypes.c_int),
                ("icon_y", ctypes.c_int), ("icon_mask", ctypes.c_ulong),
                ("window_group", ctypes.c_ulong)]


_INPUT_HINT = 1


class Window:
    """What the window manager reads of one top-level window."""

    def __init__(self, xid, name, takes_input, protocols, viewable):
        self.xid, self.name = xid, name
        self.takes_input, self.protocols = takes_input, protocols
        self.viewable = viewable

    def __repr__(self):
        return (f"<{self.xid:#x} {self.name!r} input={self.takes_input} "
                f"protocols={self.protocols} viewable={self.viewable}>")


class Display:
    """A connection of the test's own, through Xlib."""

    def __init__(self):
        x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XGetAtomName.restype = ctypes.c_void_p
        x.XGetAtomName.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
        x.XGetWMHints.restype = ctypes.POINTER(_WMHints)
        x.XGetWMHints.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XGetWMProtocols.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p,
                                      ctypes.c_void_p]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        x.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                         ctypes.c_long, ctypes.c_long, ctypes.c_int,
                                         ctypes.c_ulong] + [ctypes.c_void_p] * 5
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        # Windows vanish while they are read: their errors are not the test's.
        self._handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
            lambda display, error: 0)
        x.XSetErrorHandler(self._handler)
        self.x = x
        self.dpy = x.XOpenDisplay(None)
        assert self.dpy, "cannot open the X display"
        self.root = x.XDefaultRootWindow(self.dpy)

    def atom(self, name):
        return self.x.XInternAtom(self.dpy, name.encode(), 0)

    def atom_name(self, atom):
        name = self.x.XGetAtomName(self.dpy, atom)
        if not name:
            return str(atom)
        text = ctypes.string_at(name).decode()
        self.x.XFree(name)
        return text

    def tree(self, window):
        """(parent, children) of a window; (None, []) once it is gone."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.dpy, window, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(count)):
            return None, []
        kids = [children[i] for i in range(count.value)]
        if children:
            self.x.XFree(children)
        return parent.value, kids

    def focus(self):
        window, revert = ctypes.c_ulong(), ctypes.c_int()
        self.x.XGetInputFocus(self.dpy, ctypes.byref(window), ctypes.byref(revert))
        return window.value

    def root_window_property(self, name):
        """A window named on the root window, or None."""
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after = ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        self.x.XGetWindowProperty(self.dpy, self.root, self.atom(name), 0, 1, 0, 0,
                                  ctypes.byref(kind), ctypes.byref(fmt), ctypes.byref(count),
                                  ctypes.byref(after), ctypes.byref(data))
        if not data.value:
            return None
        value = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if count.value else None
        self.x.XFree(data)
        return value or None

    def active(self):
        """_NET_ACTIVE_WINDOW, or None where no window manager names one."""
        return self.root_window_property("_NET_ACTIVE_WINDOW")

    def has_window_manager(self):
        return self.root_window_property("_NET_SUPPORTING_WM_CHECK") is not None

    def ancestors(self, window):
        """The window and every window above it, up to the root."""
        found = []
        while window and window != self.root and window not in found:
            found.append(window)
            window, _ = self.tree(window)
        return found

    def read(self, xid):
        """The window as the window manager reads it, or None once gone."""
        attributes = XWindowAttributes()
        if not self.x.XGetWindowAttributes(self.dpy, xid, ctypes.byref(attributes)):
            return None
        hints = self.x.XGetWMHints(self.dpy, xid)
        has_hints = bool(hints)
        takes_input = None  # no hints at all
        if has_hints:
            h = hints.contents
            # ICCCM: a window without the input hint takes input.
            takes_input = bool(h.input) if h.flags & _INPUT_HINT else True
            self.x.XFree(hints)
        atoms, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_int()
        protocols = []
        if self.x.XGetWMProtocols(self.dpy, xid, ctypes.byref(atoms), ctypes.byref(count)):
            protocols = [self.atom_name(atoms[i]) for i in range(count.value)]
            self.x.XFree(atoms)
        name = ctypes.c_char_p()
        title = None
        if self.x.XFetchName(self.dpy, xid, ctypes.byref(name)) and name.value is not None:
            title = name.value.decode(errors="replace")
        return Window(xid, title, takes_input, protocols,
                      attributes.map_state == IS_VIEWABLE)

    def name(self, xid):
        window = self.read(xid)
        return window and window.name

    def managed(self, xid):
        """Whether a window manager manages the window (ICCCM WM_STATE)."""
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after = ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        self.x.XGetWindowProperty(self.dpy, xid, self.atom("WM_STATE"), 0, 1, 0, 0,
                                  ctypes.byref(kind), ctypes.byref(fmt), ctypes.byref(count),
                                  ctypes.byref(after), ctypes.byref(data))
        if data.value:
            self.x.XFree(data)
        return kind.value != 0

    def top_levels(self):
        """The clients' top-level windows: the root's children, or in their
        place the windows a window manager's frames hold."""
        found = []
        for child in self.tree(self.root)[1]:
            held = [w for w in self.tree(child)[1] if self.managed(w)]
            found += held or [child]
        return found


class FrontApp:
    """The application in front, and the keys it has received."""

    def __init__(self, screen):
        self.proc = subprocess.Popen([sys.executable, "-c", FRONT_APP], stdout=subprocess.PIPE,
                                     text=True)
        self.keys = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ids = [w for w in screen.top_levels() if screen.name(w) == "front"]
            if ids and ids[0] in screen.ancestors(screen.focus()):
                self.window = ids[0]
                break
            time.sleep(0.05)
        else:
            self.close()
            pytest.fail("the application never got the keyboard")
        time.sleep(0.3)  # its own request for the keyboard comes 200 ms after it starts
        assert self.window in screen.ancestors(screen.focus())

    def _read(self):
        for line in self.proc.stdout:
            self.keys.append(line.split()[1])

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self._reader.join(5)


def swipe_scene(folder, tail):
    """Arms on a held palm, swipes once to the next slide, then holds still
    for `tail` seconds."""
    return (Scene(folder)
            .hold(None, 0.3)
            .hold(PALM, 3.0, SIZE, MIDDLE)
            .hold(PALM, 1.0, SIZE, MIDDLE)
            .move(PALM, 0.3, MIDDLE, RIGHT, SIZE)
            .hold(PALM, tail, SIZE, RIGHT))


def test_the_engines_windows_never_take_the_keyboard(tmp_path):
    screen = Display()
    with_wm = screen.has_window_manager()
    assert with_wm or os.environ.get("GESTRIX_NO_WM") == "1"
    front = FrontApp(screen)
    before = set(screen.top_levels())
    engine = Engine(swipe_scene(tmp_path, 12.0).pattern, "palm_hold", "pinky_hold", mode="swipe",
                    env={"QT_QPA_PLATFORM": "xcb"})
    ours = {}  # the engine's windows seen: xid -> the last reading
    shown = set()  # names of those seen viewable
    wrong = []  # what a sample found out of place

    def sample(app_window, every_window=False):
        """Reads the screen now. A window is read as the window manager reads
        it, when it is mapped: between being made and mapped, a toolkit's
        window may still carry the toolkit's own hints. every_window: the
        withdrawn ones too, once everything is made."""
        for xid in screen.top_levels():
            if xid in before:
                continue
            window = screen.read(xid)
            if window is None:
                continue
            # Helper windows of the toolkits are never mapped and say nothing
            # to the window manager; every other new window is the engine's.
            if window.takes_input is None and not window.protocols and not window.viewable:
                continue
            ours[xid] = window
            if window.viewable:
                shown.add(window.name)
            if not (window.viewable or every_window):
                continue
            if window.takes_input is not False or "WM_TAKE_FOCUS" in window.protocols:
                wrong.append(("hints", window))
        focus_path = screen.ancestors(screen.focus())
        active = screen.active()
        if app_window is not None:
            if app_window not in focus_path:
                wrong.append(("focus", hex(screen.focus())))
            if with_wm and active != app_window:
                wrong.append(("active", active and hex(active)))
        if any(xid in ours for xid in focus_path):
            wrong.append(("focus in an engine window", hex(screen.focus())))
        if active in ours:
            wrong.append(("active engine window", hex(active)))

    try:
        # While the windows map, the engine arms and swipes.
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and engine.proc.poll() is None:
            sample(front.window)
            if "Right" in front.keys and {RAIL, PREVIEW} <= shown:
                break
            time.sleep(0.05)
        for _ in range(20):  # and a second with everything up
            sample(front.window)
            time.sleep(0.05)
        sample(front.window, every_window=True)
        assert "Right" in front.keys, "\n".join(engine.log())
        assert {RAIL, PREVIEW} <= shown, (shown, list(ours.values()))

        # The application goes: the window manager falls back to another
        # window, which must not be one of the engine's.
        front.close()
        for _ in range(40):
            sample(None)
            time.sleep(0.05)
        assert engine.proc.poll() is None, "\n".join(engine.log())
    finally:
        front.close()
        rc = engine.stop()  # a click on the rail's stop button
    lines = engine.log()
    assert not wrong, (wrong[:10], sorted(ours.values(), key=lambda w: w.xid))
    in_order(lines, ["▶️  Activated via 'Hold an open palm'", "Swipe next -> 'right' (Slides)",
                     "Stop requested from the side rail"])
    assert rc == 0, "\n".join(lines)
    assert front.keys == ["Right"], front.keys
