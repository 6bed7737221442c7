"""Whatever the camera does, it cannot hold the engine: a stop signal ends the
process within a second while the camera is waiting for a frame that is due
in 100 s, and a frame larger than any camera delivers is refused from its
header, never decoded, while the engine goes on with the frames after it; a
stricter decoder limit of the user's own stays and applies.
The engine runs as the shell starts it (entry script, real tracker)."""

import io
import os
import signal
import struct
import time

import pytest
from PIL import Image

from engine_support import Engine, FrameWatch, Scene, needs_engine
from frame_files import (write_deflate_tiff, write_jpeg_with_a_stray_byte, write_png_bomb,
                         write_webp)

pytestmark = needs_engine

STOP_WITHIN = 3.0  # seconds: the engine's own bound is one; the rest is for a loaded machine


def write_mjpeg_avi(path, frames, fps):
    """A Motion-JPEG AVI of the PIL images `frames` whose header gives `fps`
    (as a fraction with a whole-number scale, so 0.01 is exact)."""
    jpegs = []
    for image in frames:
        buf = io.BytesIO()
        image.save(buf, "JPEG", quality=80)
        jpegs.append(buf.getvalue())
    width, height = frames[0].size
    scale, rate = (round(1 / fps), 1) if fps < 1 else (1, round(fps))

    def chunk(fourcc, data):
        return fourcc + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")

    def listing(kind, data):
        return chunk(b"LIST", kind + data)

    biggest = max(len(j) for j in jpegs)
    avih = struct.pack("<14I", round(1e6 * scale / rate), 0, 0, 0x10, len(jpegs), 0, 1, biggest,
                       width, height, 0, 0, 0, 0)
    strh = (b"vids" + b"MJPG" + struct.pack("<IHHIIIIIIiI4h", 0, 0, 0, 0, scale, rate, 0,
                                            len(jpegs), biggest, -1, 0, 0, 0, width, height))
    strf = struct.pack("<IiiHH4sIiiII", 40, width, height, 1, 24, b"MJPG", width * height * 3, 0,
                       0, 0, 0)
    header = listing(b"hdrl", chunk(b"avih", avih)
                     + listing(b"strl", chunk(b"strh", strh) + chunk(b"strf", strf)))
    movi, index, offset = b"", b"", 4
    for jpeg in jpegs:
        piece = chunk(b"00dc", jpeg)
        index += b"00dc" + struct.pack("<III", 0x10, offset, len(jpeg))
        movi += piece
        offset += len(piece)
    body = b"AVI " + header + listing(b"movi", movi) + chunk(b"idx1", index)
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)
    return str(path)


def wait_with_usage(proc, timeout):
    """Waits for the process to end: its resource usage (ru_maxrss is its peak
    resident memory over its whole life, in kilobytes), or None after the
    timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return usage
        time.sleep(0.01)
    return None


def stop_by_signal(engine, signum):
    """Sends the signal: (exit code, seconds until the process ended, its peak
    resident memory in MB)."""
    sent = time.monotonic()
    engine.proc.send_signal(signum)
    usage = wait_with_usage(engine.proc, 30)
    if usage is None:
        engine.proc.kill()
        engine.proc.wait()
        pytest.fail(f"the engine did not end within 30 s of {signal.Signals(signum).name}")
    took = time.monotonic() - sent
    engine.stop()  # collects its output
    return engine.proc.returncode, took, usage.ru_maxrss / 1024


def silent(lines):
    return any(l and "Camera stopped delivering frames" in l for l in lines)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_a_stop_signal_ends_the_engine_while_the_camera_waits_for_its_next_frame(
        tmp_path, signum):
    # 0.01 frames a second: the second frame is due 100 s after the first.
    grey = Image.new("RGB", (640, 480), (90, 90, 90))
    clip = write_mjpeg_avi(tmp_path / "slow.avi", [grey] * 3, fps=0.01)
    engine = Engine(clip, "palm_hold", "pinky_hold")
    # The warning comes 3 s after the first frame, with the capture thread
    # deep in its wait for the second.
    assert engine.wait_for(silent, 60), "\n".join(engine.log())
    rc, took, _ = stop_by_signal(engine, signum)
    lines = engine.log()
    print(f"{signal.Signals(signum).name} to exit: {took:.3f} s")
    assert rc == 128 + signum, "\n".join(lines)
    assert took < STOP_WITHIN, f"{took:.2f} s\n" + "\n".join(lines)
    assert f"INFO: Stopping: {signal.Signals(signum).name}" in lines


@pytest.mark.parametrize("second", ["80 ms later", "once the stop is logged"])
def test_the_first_stop_signal_decides_the_exit_status(tmp_path, second):
    scene = Scene(tmp_path).hold(None, 30.0)
    engine = Engine(scene.pattern, "palm_hold", "pinky_hold")
    # The controller stands once its gestures are told; its loop runs soon after.
    assert engine.wait_for(lambda lines: any(l and "Deactivation gesture:" in l for l in lines),
                           60), "\n".join(engine.log())
    time.sleep(1.0)
    engine.proc.send_signal(signal.SIGTERM)
    if second == "80 ms later":
        time.sleep(0.08)
    else:
        engine.wait_for(lambda lines: "INFO: Stopping: SIGTERM" in lines, 30)
    engine.proc.send_signal(signal.SIGINT)
    engine.proc.wait(timeout=30)
    rc = engine.stop()
    lines = engine.log()
    assert rc == 128 + signal.SIGTERM, "\n".join(lines)
    assert "INFO: Stopping: SIGTERM" in lines
    assert not any("SIGINT" in l or "Traceback" in l for l in lines), "\n".join(lines)


def camera_refusal(width, height):
    return (f"refused: {width} x {height} is larger than any camera delivers (at most 8192 on "
            "a side and 35389440 pixels)")


DECODER_REFUSAL = ("refused: larger than the image decoder accepts (OPENCV_IO_MAX_IMAGE_WIDTH, "
                   "OPENCV_IO_MAX_IMAGE_HEIGHT, OPENCV_IO_MAX_IMAGE_PIXELS)")


# Each of these but the last takes 1.2 to 2.7 GB once decoded.
@pytest.mark.parametrize("write, width, height, env, refusal", [
    (write_png_bomb, 20000, 20000, {}, camera_refusal(20000, 20000)),
    (write_jpeg_with_a_stray_byte, 30000, 30000, {}, camera_refusal(30000, 30000)),
    (write_deflate_tiff, 20000, 20000, {}, camera_refusal(20000, 20000)),
    (write_webp, 16383, 16383, {}, camera_refusal(16383, 16383)),
    # The engine's limits to the pixel: one more on a side.
    (write_deflate_tiff, 8193, 1, {}, camera_refusal(8193, 1)),
    (write_deflate_tiff, 1, 8193, {}, camera_refusal(1, 8193)),
    (write_deflate_tiff, 8192, 4321, {}, camera_refusal(8192, 4321)),
    # A frame the engine takes, over a stricter limit of the user's own for
    # OpenCV's decoders: the entry script keeps that limit, and it applies.
    (write_png_bomb, 5000, 100, {"OPENCV_IO_MAX_IMAGE_WIDTH": "4096"}, DECODER_REFUSAL),
], ids=["png", "jpeg-stray-byte", "tiff", "webp", "tiff-wide", "tiff-high", "tiff-pixels",
        "png-over-the-users-own-limit"])
def test_a_frame_larger_than_any_camera_is_refused_undecoded_and_the_engine_goes_on(
        tmp_path, write, width, height, env, refusal):
    scene = Scene(tmp_path)
    # The first frame, which the stand-in never skips: a later one is skipped
    # unread when the engine falls behind while it starts on a loaded machine.
    huge_at = scene.count + 1
    scene.hold(None, 1 / 30)  # replaced below by the huge frame
    scene.hold(None, 1.0)
    scene.hold("open_palm__hagrid_palm.jpg", 3.0)
    huge = tmp_path / Scene.file_name(huge_at)
    huge.unlink()
    write(huge, width, height)
    frames = FrameWatch(tmp_path)
    engine = Engine(scene.pattern, "palm_hold", "pinky_hold", env=env)
    try:
        seen = engine.wait_for(
            lambda lines: any(l and "Right hand first confirmed" in l for l in lines), 90)
        rc, took, peak = stop_by_signal(engine, signal.SIGTERM)
    finally:
        frames.close()
    lines = engine.log()
    assert seen, "\n".join(lines)
    warning = f"WARNING: Frame file {huge} {refusal}"
    assert warning in lines, "\n".join(lines)
    # The frames after it were played and processed: the hand was found.
    assert lines.index(warning) < next(i for i, l in enumerate(lines)
                                       if "Right hand first confirmed" in l)
    print(f"peak resident memory {peak:.0f} MB; SIGTERM to exit {took:.3f} s")
    assert peak < 300, f"{peak:.0f} MB"
    assert rc == 128 + signal.SIGTERM, "\n".join(lines)
    assert took < STOP_WITHIN, f"{took:.2f} s"
