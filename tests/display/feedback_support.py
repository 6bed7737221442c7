"""Helpers for the feedback display tests: a controller on the recorded-camera
stand-in, the controller's own main loop driven step by step, pointer motion
and grabs through XTest, and screenshots."""

import ctypes
import ctypes.util
import json
import logging
import os
import pathlib
import shutil
import subprocess
import sys
import time
import tkinter
import warnings

import pytest
from PIL import Image, ImageOps

_resources = os.environ.get("GESTRIX_RESOURCES")
if _resources:
    # The test-only feedback host module.
    sys.path.insert(0, str(pathlib.Path(_resources).parent / "testing" / "python"))

FIXTURES = pathlib.Path(os.environ.get(
    "GESTRIX_FIXTURES", pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "hands"))
IDLE, ACTIVE = "#D64541", "#35C8E8"
FPS = 30

# The engine's log level: its INFO lines are part of what the tests check.
logging.getLogger().setLevel(logging.INFO)


# --- camera ---------------------------------------------------------------

def models_built():
    resources = os.environ.get("GESTRIX_RESOURCES")
    return bool(resources) and any((pathlib.Path(resources) / "models").glob("*.tflite"))


def photo_frame(photo):
    """A 640 x 480 frame with the photo on a plain background, arranged so
    that after the engine's mirroring the landmark model sees a right hand."""
    reference = json.loads((FIXTURES / "reference.json").read_text())
    hands = reference["images"][photo]["legacy_complexity0"]["hands"]
    image = Image.open(FIXTURES / photo).convert("RGB")
    if hands[0]["handedness_label_raw"] == "Right":
        image = ImageOps.mirror(image)
    image = image.resize((400, 400))
    frame = Image.new("RGB", (640, 480), image.getpixel((2, 2)))
    frame.paste(image, (120, 40))
    return frame


def image_sequence(folder, plan):
    """Writes an image sequence for the camera stand-in and returns its
    pattern. plan: (photo, or None for an empty grey scene, seconds) in
    order. Each distinct picture is written once; the frames link to it."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    n = 0
    for i, (photo, seconds) in enumerate(plan):
        still = folder / f"still_{i}.png"
        (photo_frame(photo) if photo else Image.new("RGB", (640, 480), (128, 128, 128))).save(still)
        for _ in range(int(seconds * FPS)):
            n += 1
            os.symlink(still.name, folder / f"frame_{n:04d}.png")
    return str(folder / "frame_%04d.png")


# --- the controller's main loop -----------------------------------------------

def pump(c, seconds=0.0, until=None, timeout=5.0):
    """Handles the rail's events and timers the way a host's Tk loop does,
    for |seconds|, or until |until|() holds (at most |timeout| seconds)."""
    end = time.monotonic() + (timeout if until is not None else seconds)
    while True:
        c.taskbar.update()
        if until is not None and until():
            return True
        if time.monotonic() >= end:
            return until is None
        time.sleep(0.01)


def during_run(c, scenario, timeout=20.0):
    """Runs the controller's own main loop (`run`) with |scenario|, a
    generator function, stepping inside the loop's rail pump: each step runs
    in a rail event on the main thread, as the engine's feedback timers do.
    A step yields a number of seconds to wait, or a condition to wait for.
    When the scenario ends, the stop is requested and `run` returns; an error
    in a step is raised here once `run` has returned."""
    errors = []
    steps = scenario()
    deadline = time.monotonic() + timeout
    state = {"wait": None}

    def stop(error=None):
        if error is not None:
            errors.append(error)
        if not c.stop_requested:
            c.request_stop()

    def step():
        try:
            if time.monotonic() > deadline:
                raise TimeoutError("scenario did not finish in time")
            wait = state["wait"]
            if callable(wait) and not wait():
                c.taskbar.after(10, step)
                return
            state["wait"] = wait = next(steps)
        except StopIteration:
            stop()
            return
        except BaseException as e:  # reported once run returns
            stop(e)
            return
        if callable(wait):
            c.taskbar.after(10, step)
        else:
            c.taskbar.after(max(1, int((wait or 0) * 1000)), step)

    c.taskbar.after(0, step)
    c.run()
    if errors:
        raise errors[0]


def button_centre(c):
    """The stop button's centre on the screen."""
    return c.taskbar.winfo_rootx() + 22, c.taskbar.winfo_rooty() + 216 - 34


def stop_lines(caplog):
    return [r.getMessage() for r in caplog.records
            if r.getMessage() in ("Stop requested from the side rail", "Stopping: rail stop button")]


# --- X11 ----------------------------------------------------------------------

class _ClientMessage(ctypes.Structure):
    """XClientMessageEvent, padded to the size of an XEvent."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


class _X11:
    """Pointer motion through XTest, pointer grabs and the input focus, on a
    connection of our own (osbackend has no pointer motion)."""

    def __init__(self):
        x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
        xtst = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xtst"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        x11.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        x11.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_int, ctypes.c_ulong]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.c_void_p]
        self.x11, self.xtst = x11, xtst
        self.dpy = x11.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open the X display")
        self.root = x11.XDefaultRootWindow(self.dpy)

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), 0)
        self.x11.XSync(self.dpy, 0)

    def grab(self):
        # ButtonPress | ButtonRelease, asynchronous, no confinement.
        status = self.x11.XGrabPointer(self.dpy, self.root, 0, 0x4 | 0x8, 1, 1, 0, 0, 0)
        self.x11.XSync(self.dpy, 0)
        return status

    def ungrab(self):
        self.x11.XUngrabPointer(self.dpy, 0)
        self.x11.XSync(self.dpy, 0)

    def close(self, window):
        """Asks the window manager to close |window|, as its close button
        does (_NET_CLOSE_WINDOW; the toolkit gets WM_DELETE_WINDOW)."""
        event = _ClientMessage(type=33, window=window, format=32,  # ClientMessage
                               message_type=self.x11.XInternAtom(self.dpy, b"_NET_CLOSE_WINDOW", 0))
        event.data[1] = 2  # source: pager, acting for the user
        # SubstructureNotify | SubstructureRedirect on the root: to the window manager.
        self.x11.XSendEvent(self.dpy, self.root, 0, (1 << 19) | (1 << 20), ctypes.byref(event))
        self.x11.XSync(self.dpy, 0)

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


class PointerGrab:
    """Another client grabs the pointer, so the rail never receives a press:
    the window system's view of a rail that is not the key window."""

    def __enter__(self):
        assert x11().grab() == 0
        return self

    def __exit__(self, *exc):
        x11().ungrab()


def x_windows_exist(window_ids):
    """The X window ids among |window_ids| that the X server still has."""
    return [w for w in window_ids
            if subprocess.run(["xwininfo", "-id", hex(w)], capture_output=True,
                              timeout=10).returncode == 0]


def screenshot(name):
    """Saves the screen when GESTRIX_SHOTS names a folder (for looking at)."""
    folder = os.environ.get("GESTRIX_SHOTS")
    if folder:
        if not shutil.which("import"):
            warnings.warn("GESTRIX_SHOTS needs ImageMagick's import; no screenshot taken")
            return
        pathlib.Path(folder).mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", "root", str(pathlib.Path(folder) / f"{name}.png")],
                       check=False)


# --- fixtures shared by the feedback suites ------------------------------

@pytest.fixture
def camera(tmp_path, monkeypatch):
    """Camera 0 plays twenty seconds of an empty grey scene."""
    monkeypatch.setenv("GESTRIX_CAMERA_0", image_sequence(tmp_path / "grey", [(None, 20)]))


@pytest.fixture
def root():
    r = tkinter.Tk()
    r.withdraw()
    yield r
    try:
        r.destroy()
    except tkinter.TclError:
        pass


@pytest.fixture
def controller(camera, root):
    import gestrix

    c = gestrix.HandGestureController(root=root)
    pump(c, until=c.taskbar.winfo_ismapped)
    yield c
