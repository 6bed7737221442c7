"""Helpers for the feedback display tests: the test host module, a stand-in
platform layer while the real one is missing, XTest input and screenshots."""

import ctypes
import ctypes.util
import logging
import os
import pathlib
import subprocess
import sys
import time
import types

_resources = os.environ.get("GESTRIX_RESOURCES")
if _resources:
    sys.path.insert(0, str(pathlib.Path(_resources).parent / "testing" / "python"))


# The engine's log level: its INFO lines are part of what the tests check.
logging.getLogger().setLevel(logging.INFO)


class _X11:
    """XTest pointer input and XQueryPointer on a connection of our own."""

    def __init__(self):
        x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
        xtst = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xtst"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [
            ctypes.c_void_p] * 2 + [ctypes.c_void_p] * 4 + [ctypes.c_void_p]
        x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                              ctypes.c_ulong]
        self.x11, self.xtst = x11, xtst
        self.dpy = x11.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open the X display")
        self.root = x11.XDefaultRootWindow(self.dpy)

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), 0)
        self.x11.XSync(self.dpy, 0)

    def button(self, down):
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 1 if down else 0, 0)
        self.x11.XSync(self.dpy, 0)

    def left_pressed(self):
        root, child = ctypes.c_ulong(), ctypes.c_ulong()
        rx, ry, wx, wy = (ctypes.c_int() for _ in range(4))
        mask = ctypes.c_uint()
        ok = self.x11.XQueryPointer(self.dpy, self.root, ctypes.byref(root), ctypes.byref(child),
                                    ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(wx),
                                    ctypes.byref(wy), ctypes.byref(mask))
        if not ok:
            return None
        return bool(mask.value & 0x100)

    def focus(self):
        window, revert = ctypes.c_ulong(), ctypes.c_int()
        self.x11.XGetInputFocus(self.dpy, ctypes.byref(window), ctypes.byref(revert))
        return window.value


_x = None


def x11():
    global _x
    if _x is None:
        _x = _X11()
    return _x


def ensure_osbackend():
    """The real platform layer when it is built; else a stand-in with the two
    calls the rail makes (pinning reported as done, the real button state)."""
    try:
        import osbackend  # noqa: F401
        return sys.modules["osbackend"]
    except ImportError:
        stub = types.ModuleType("osbackend")
        stub.pinned = []

        def pin_window(window):
            stub.pinned.append(window)
            return True

        stub.pin_window = pin_window
        stub.mouse_left_pressed = lambda: x11().left_pressed()
        sys.modules["osbackend"] = stub
        return stub


def pump(host, seconds=0.0, until=None, timeout=5.0):
    """Pumps the rail like the main loop does, for |seconds|, or until
    |until|() holds (at most |timeout| seconds)."""
    end = time.monotonic() + (timeout if until is not None else seconds)
    while True:
        host.rail_pump()
        if until is not None and until():
            return True
        if time.monotonic() >= end:
            return until is None
        time.sleep(0.01)


def screenshot(name):
    """Saves the screen when GESTRIX_SHOTS names a folder (for looking at)."""
    folder = os.environ.get("GESTRIX_SHOTS")
    if folder:
        pathlib.Path(folder).mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", "root", str(pathlib.Path(folder) / f"{name}.png")],
                       check=False)
