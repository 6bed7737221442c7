"""HandGestureController through its Python face, where no window is built:
the camera failure path, the keyword checks and the static predicates."""

import logging

import pytest
from PIL import Image

import gestrix

CAMERA_ERROR_TEXT = (
    "Could not access the camera.\n\nPlease:\n"
    "- Make sure this user may open the camera (/dev/video*): add it to the \"video\" group "
    "(sudo usermod -aG video $USER), then log in again\n"
    "- Quit any other program using the camera\n"
    "- Re-launch and try again.")
CAMERA_ERROR_LOG = (
    "Camera unavailable. This user must be able to open the video device (/dev/video*): add it "
    "to the \"video\" group (sudo usermod -aG video $USER) and log in again; quit any other "
    "program using the camera, then relaunch.")


@pytest.fixture
def camera(tmp_path, monkeypatch):
    """Camera 0 plays three grey frames."""
    for i in range(1, 4):
        Image.new("RGB", (640, 480), (80, 80, 80)).save(tmp_path / f"frame_{i:03d}.png")
    monkeypatch.setenv("GESTRIX_CAMERA_0", str(tmp_path / "frame_%03d.png"))
    return tmp_path


@pytest.fixture
def box(monkeypatch):
    """Records the error boxes instead of showing them."""
    import tkinter.messagebox
    shown = []
    monkeypatch.setattr(tkinter.messagebox, "showerror", lambda title, text: shown.append((title, text)))
    return shown


def info_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.INFO]


def test_a_camera_that_does_not_open_shows_the_box_and_builds_nothing(monkeypatch, box, caplog):
    caplog.set_level(logging.INFO)
    monkeypatch.delenv("GESTRIX_CAMERA_9", raising=False)
    c = gestrix.HandGestureController(camera_id=9)
    assert box == [("Camera Error", CAMERA_ERROR_TEXT)]
    assert info_lines(caplog) == [CAMERA_ERROR_LOG]
    assert c.camera_ready is False
    assert (c.wCam, c.hCam) == (640, 480)
    for name in ("search_mode", "controller_active", "frame_queue", "capture_thread"):
        assert not hasattr(c, name)
    # No rail either: its fields are missing under their own names.
    for name in ("root", "taskbar", "stop_requested", "stop_click_armed", "rail_created_at",
                 "after_id", "swipe_visible", "emoji_visible", "emoji_label"):
        with pytest.raises(AttributeError, match=f"has no attribute '{name}'"):
            getattr(c, name)
    c.run()
    assert info_lines(caplog)[-1] == "Not starting: the camera never opened."


def test_without_a_box_the_camera_error_is_printed(monkeypatch, capsys, caplog):
    import tkinter.messagebox

    def refuse(title, text):
        raise RuntimeError("no display")

    monkeypatch.setattr(tkinter.messagebox, "showerror", refuse)
    monkeypatch.delenv("GESTRIX_CAMERA_9", raising=False)
    caplog.set_level(logging.INFO)
    c = gestrix.HandGestureController(9)
    assert capsys.readouterr().out == "Camera Error: Cannot access camera.\n"
    assert info_lines(caplog) == [CAMERA_ERROR_LOG]
    assert not c.camera_ready


def test_keywords_are_checked_before_anything_is_built(camera):
    with pytest.raises(TypeError):
        gestrix.HandGestureController(nonsense=1)
    with pytest.raises(TypeError):
        gestrix.HandGestureController(*range(16))
    with pytest.raises(TypeError):
        gestrix.HandGestureController(0, camera_id=0)
    with pytest.raises(TypeError):
        gestrix.HandGestureController(camera_id="/dev/video0")


def test_predicates():
    H = gestrix.HandGestureController
    assert H.fingers_all_up([0, 1, 1, 1, 1]) and not H.fingers_all_up([1, 1, 1, 1, 0])
    assert H.fingers_all_down([1, 0, 0, 0, 0]) and not H.fingers_all_down(None)
    assert H.index_only([1, 1, 0, 0, 0]) and not H.index_only([0, 1, 1, 0, 0])
    assert H.fingers_all_up([True, True, True, True, True])
    assert H.fingers_all_up([1, 0]) is False
    with pytest.raises(IndexError):
        H.index_only([0, 1])


