"""Helpers of the gesture-action tests that drive HandGestureController
through its Python face: a camera stand-in, hand landmarks built to measure,
finger flags, and the raw-event recorder."""

import logging
import types

import pytest
from PIL import Image

import gestrix
import osbackend_recorder

# Finger flags, thumb to pinky.
ZOOM_POSE = [1, 1, 0, 0, 0]
TURBO_POSE = [1, 1, 0, 0, 1]
FIST = [0, 0, 0, 0, 0]
OPEN_PALM = [1, 1, 1, 1, 1]
THUMB_ONLY = [1, 0, 0, 0, 0]
INDEX_ONLY = [0, 1, 0, 0, 0]

HAND_SIZE = 0.2  # wrist to middle knuckle of every hand built here


def hand(pinch=0.5, x=0.5, y=0.8, thumb_up=True):
    """A landmark record (points under `landmark`, as the landmark model
    gives them): wrist at (x, y), middle knuckle HAND_SIZE above it, thumb
    and index tips `pinch` hand sizes apart. The thumb tip sits above the
    wrist, or below it when the hand is turned over."""
    def p(px, py):
        return types.SimpleNamespace(x=px, y=py, z=0.0)

    points = [p(x, y - HAND_SIZE / 2) for _ in range(21)]
    points[0] = p(x, y)
    points[9] = p(x, y - HAND_SIZE)
    points[4] = p(x - 0.1, y - 0.15 if thumb_up else y + 0.15)
    points[8] = p(points[4].x + pinch * HAND_SIZE, points[4].y)
    return types.SimpleNamespace(landmark=points)


@pytest.fixture
def camera(tmp_path, monkeypatch):
    """Camera 0 plays three grey frames."""
    for i in range(1, 4):
        Image.new("RGB", (640, 480), (80, 80, 80)).save(tmp_path / f"frame_{i:03d}.png")
    monkeypatch.setenv("GESTRIX_CAMERA_0", str(tmp_path / "frame_%03d.png"))
    return tmp_path


@pytest.fixture
def recorder():
    rec = osbackend_recorder.Recorder()
    rec.start()
    yield rec
    rec.stop()


def take(rec):
    """Everything that reached the X server since the last take."""
    lines = rec.sync()
    rec.clear()
    return lines


def info_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.INFO]


def controller(**kwargs):
    """A controller on camera 0, armed through its face: no photo shows the
    poses these tests need, so no activation gesture is played."""
    c = gestrix.HandGestureController(activation="palm_hold", deactivation="pinky_hold",
                                      **kwargs)
    c.controller_active = True
    return c
