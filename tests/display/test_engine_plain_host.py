"""A host that imports gestrix itself, with no decoder limits of its own (no
OPENCV_IO_* variables, unlike the entry script), gets the same refusals: a
frame file whose header claims more than any camera delivers is refused from
that header, in each format and byte order the engine reads, and the frames
after it, in the same format, are decoded and played. The host's peak memory
stays far below what decoding the refused file would take."""

import os
import subprocess
import sys
import time

import pytest

from engine_support import PYTHON, RESOURCES, frame_of, needs_engine
from frame_files import (write_extended_webp, write_lossy_webp_header, write_plain_tiff,
                         write_plain_webp, write_tiled_tiff, write_webp)

pytestmark = needs_engine

# The host: the controller runs until the recording has played out, then a
# thread of the host closes it.
HOST = """
import logging, sys, threading
import gestrix

logging.basicConfig(level=logging.INFO, format="%(levelname)s: %(message)s", stream=sys.stderr)
played_out = threading.Event()

class Watch(logging.Handler):
    def emit(self, record):
        if "Camera stopped delivering frames" in record.getMessage():
            played_out.set()

logging.getLogger().addHandler(Watch())
controller = gestrix.HandGestureController(camera_id=0)

def close_when_played_out():
    played_out.wait(120)
    controller.close()

threading.Thread(target=close_when_played_out, daemon=True).start()
controller.run()
"""

PHOTO = "open_palm__hagrid_palm.jpg"
HAND_FRAMES = 90  # three seconds of the hand, enough for the tracker to confirm it
PEAK_MB = 600  # the engine itself takes a few hundred; each refused file, decoded, 1 to 3 GB


def refusal(path, width, height):
    return (f"WARNING: Frame file {path} refused: {width} x {height} is larger than any camera "
            "delivers (at most 8192 on a side and 35389440 pixels)")


def tiff(big_endian=False, bigtiff=False):
    return (lambda path, w, h: write_tiled_tiff(path, w, h, big_endian, bigtiff),
            lambda path, image: write_plain_tiff(path, image, big_endian, bigtiff))


def webp(write_huge, kind):
    return write_huge, lambda path, image: write_plain_webp(path, image, kind)


@pytest.mark.parametrize("writers, width, height", [
    (tiff(), 30000, 30000),
    (tiff(big_endian=True), 30000, 30000),
    (tiff(bigtiff=True), 30000, 30000),
    (tiff(big_endian=True, bigtiff=True), 8192, 4321),
    # A small picture in one tile as large as a huge picture: the decoder's
    # buffer holds a whole tile.
    ((lambda path, w, h: write_tiled_tiff(path, 64, 64, tile=w), tiff()[1]), 16000, 16000),
    (webp(write_lossy_webp_header, "lossy"), 16383, 16383),
    (webp(write_webp, "lossless"), 16383, 16383),
    (webp(write_extended_webp, "extended"), 16383, 16383),
], ids=["tiff-II", "tiff-MM", "bigtiff-II", "bigtiff-MM-one-row-too-many",
        "tiff-64x64-in-a-huge-tile", "webp-VP8", "webp-VP8L", "webp-VP8X"])
def test_a_host_of_its_own_refuses_a_huge_frame_from_its_header(tmp_path, writers, width,
                                                                height):
    write_huge, write_plain = writers
    huge = tmp_path / "frame_0001.img"
    write_huge(huge, width, height)
    plain = tmp_path / "frame_0002.img"
    write_plain(plain, frame_of(PHOTO))
    for number in range(3, HAND_FRAMES + 2):
        os.link(plain, tmp_path / f"frame_{number:04d}.img")

    env = {k: v for k, v in os.environ.items() if not k.startswith(("OPENCV_", "GESTRIX_CAMERA_"))}
    env.update(GESTRIX_CAMERA_0=str(tmp_path / "frame_%04d.img"), QT_QPA_PLATFORM="offscreen",
               PYTHONPATH=str(RESOURCES / "python"), PYTHONDONTWRITEBYTECODE="1")
    host = subprocess.Popen([str(PYTHON), "-c", HOST], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    usage = None
    deadline = time.monotonic() + 120
    while usage is None and time.monotonic() < deadline:
        pid, status, rusage = os.wait4(host.pid, os.WNOHANG)
        if pid == host.pid:
            host.returncode = os.waitstatus_to_exitcode(status)
            usage = rusage
        else:
            time.sleep(0.05)
    if usage is None:
        host.kill()
        host.wait()
    out, err = host.communicate(timeout=30)
    lines = err.splitlines()
    sys.stderr.write(err)
    assert usage is not None, "the host did not end\n" + err
    assert host.returncode == 0, err
    peak = usage.ru_maxrss / 1024
    print(f"peak resident memory {peak:.0f} MB")
    assert peak < PEAK_MB, f"{peak:.0f} MB\n" + err

    assert refusal(huge, width, height) in lines, err
    # The plain frames of the same format were decoded and played: the
    # tracker found the hand on them, and no frame file was refused or left
    # unread besides the huge one.
    assert any("Right hand first confirmed" in l for l in lines), err
    assert [l for l in lines if "Frame file" in l or "frame file" in l] == \
        [refusal(huge, width, height)], err
