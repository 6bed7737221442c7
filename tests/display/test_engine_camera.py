"""Whatever the camera does, it cannot hold the engine: a stop signal ends the
process within a second while the camera is waiting for a frame that is due
in 100 s, and a frame larger than any camera delivers is refused from its
header, never decoded, while the engine goes on with the frames after it.
The engine runs as the shell starts it (entry script, real tracker)."""

import io
import signal
import struct
import time
import zlib

import pytest
from PIL import Image

from engine_support import Engine, FrameWatch, Scene, needs_engine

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


def write_png_bomb(path, width, height):
    """A true 1-bit grey PNG of width x height: a few kilobytes on disk, more
    than a gigabyte once decoded to colour."""
    row = b"\0" * (1 + (width + 7) // 8)
    packer = zlib.compressobj(9)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    path.write_bytes(b"\x89PNG\r\n\x1a\n"
                     + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0))
                     + chunk(b"IDAT", data) + chunk(b"IEND", b""))


def peak_memory_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return None


def stop_by_signal(engine, signum):
    """Sends the signal; (exit code, seconds until the process ended)."""
    sent = time.monotonic()
    engine.proc.send_signal(signum)
    try:
        engine.proc.wait(timeout=30)
    except Exception:
        engine.proc.kill()
        engine.proc.wait()
        pytest.fail(f"the engine did not end within 30 s of {signal.Signals(signum).name}")
    took = time.monotonic() - sent
    engine.stop()  # collects its output
    return engine.proc.returncode, took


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
    rc, took = stop_by_signal(engine, signum)
    lines = engine.log()
    print(f"{signal.Signals(signum).name} to exit: {took:.3f} s")
    assert rc == 128 + signum, "\n".join(lines)
    assert took < STOP_WITHIN, f"{took:.2f} s\n" + "\n".join(lines)
    assert f"INFO: Stopping: {signal.Signals(signum).name}" in lines


def test_a_frame_larger_than_any_camera_is_refused_undecoded_and_the_engine_goes_on(tmp_path):
    scene = Scene(tmp_path)
    # The first frame, which the stand-in never skips: a later one is skipped
    # unread when the engine falls behind while it starts on a loaded machine.
    huge_at = scene.count + 1
    scene.hold(None, 1 / 30)  # replaced below by the huge frame
    scene.hold(None, 1.0)
    scene.hold("open_palm__hagrid_palm.jpg", 3.0)
    huge = tmp_path / Scene.file_name(huge_at)
    huge.unlink()
    write_png_bomb(huge, 20000, 20000)
    frames = FrameWatch(tmp_path)
    engine = Engine(scene.pattern, "palm_hold", "pinky_hold")
    try:
        seen = engine.wait_for(
            lambda lines: any(l and "Right hand first confirmed" in l for l in lines), 90)
        peak = peak_memory_mb(engine.proc.pid)
        rc, took = stop_by_signal(engine, signal.SIGTERM)
    finally:
        frames.close()
    lines = engine.log()
    assert seen, "\n".join(lines)
    warning = (f"WARNING: Frame file {huge} refused: 20000 x 20000 is larger than any camera "
               "delivers (at most 8192 on a side and 35389440 pixels)")
    assert warning in lines, "\n".join(lines)
    # The frames after it were played and processed: the hand was found.
    assert lines.index(warning) < next(i for i, l in enumerate(lines)
                                       if "Right hand first confirmed" in l)
    # Decoded, the frame alone would have taken 1.2 GB.
    print(f"peak resident memory {peak:.0f} MB; SIGTERM to exit {took:.3f} s")
    assert peak is not None and peak < 1000, f"{peak} MB"
    assert rc == 128 + signal.SIGTERM, "\n".join(lines)
    assert took < STOP_WITHIN, f"{took:.2f} s"
