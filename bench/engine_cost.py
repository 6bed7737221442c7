"""What the engine costs while it runs: CPU (% of one core), resident memory
and threads of the engine process as the shell starts it, in its three
states, and the bare landmark inference time measured in the same run, so the
tracking figure can be read as landmark inferences' worth of CPU per second.

    scripts/with-display /usr/bin/python3 bench/engine_cost.py [--window S] [--settle S]
                         [--smaps] [--keep-frames DIR]

The engine is the embedded interpreter running entrypoint.pyc with the ten
flags, its preview and rail on the display, its camera a 30 fps recording of
640 x 480 JPEG frames played by the camera stand-in:

- tracking, `--recording real` (the default): the project's real frame
  sequence (a person holding out their right hand, which opens and closes a
  little), played forward and back at its own 10 frames a second, the camera
  turning to and fro around it and the hand dipping out of view at the
  bottom for about half a second every eight seconds, to be found again;
  `--recording synthetic`: a real open hand photo swaying slowly and
  smoothly over a photo background;
- search: a photo background without a hand;
- silent: after the recording's last frame the camera delivers nothing.

Each frame carries a little sensor-like noise, so no two frames are the same
picture, as with a real camera. Each state is measured over `--window`
seconds, after `--settle` seconds in it. The figures are read from /proc
(utime + stime, VmRSS, Threads), sampled twice a second. Prints figures and
never fails on them.

The speed of this kind of machine drifts by a tenth or more from one minute
to the next, so one run says little about a change of a few per cent:
`--repeat N` measures N times and prints the medians, and `--baseline BUILD`
measures the engine of another build folder (an older commit's, say) at the
same time on a display of its own, and prints each state's CPU as a share of
the baseline's from the same moments. The bare inferences (the lite landmark
model, and the palm model that search mode runs on every processed frame)
are timed after each run."""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("GESTRIX_BUILD_DIR", ROOT / "build"))
os.environ.setdefault("GESTRIX_RESOURCES", str(BUILD / "resources"))
os.environ.setdefault("GESTRIX_FIXTURES", str(ROOT / "tests" / "fixtures" / "hands"))
sys.path.insert(0, str(ROOT / "tests" / "display"))

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402
from engine_support import (ENTRY, FIXTURES, FPS, HEIGHT, PYTHON, WIDTH,  # noqa: E402
                            FrameWatch, click_stop_button, hand_image)

HAND = "open_palm__hagrid_palm.jpg"
BACKGROUND = "negative_cup__mps_cup.jpg"
HAND_SIZE = 300
VIDEO = "video_open_hand_reach"
VIDEO_FPS = 10
# The real recording's dips: the first at 4 s, then every 8 s, each 1.5 s
# long, the picture sinking by up to 520 px (the hand is out of view for
# about 0.6 s of it).
DIP_FIRST, DIP_EVERY, DIP_LENGTH, DIP_DEPTH = 4.0, 8.0, 1.5, 520.0
CLK_TCK = os.sysconf("SC_CLK_TCK")
SILENT_LINE = "Camera stopped delivering frames"


class RealScene:
    """The camera's picture at t seconds of the real recording. The clip is
    shot as a camera sees: once the engine has mirrored it, the model reads
    the person's hand as the right hand it is."""

    def __init__(self):
        clip = sorted((FIXTURES / VIDEO).glob("frame_*.jpg"))
        if not clip:
            raise SystemExit(f"no frames in {FIXTURES / VIDEO}")
        # Closer than the clip, so that the turned picture still fills the frame.
        scale = 1.3 * HEIGHT / Image.open(clip[0]).height
        self.frames = []
        for path in clip:
            image = Image.open(path).convert("RGB")
            self.frames.append(image.resize((round(image.width * scale),
                                             round(image.height * scale)), Image.BILINEAR))

    def at(self, t):
        n = len(self.frames)
        # Forward and back through the clip at its own pace.
        i = int(t * VIDEO_FPS) % (2 * n - 2)
        image = self.frames[i if i < n else 2 * n - 2 - i]
        # The camera turns to and fro and sways a little; every eight
        # seconds the hand sinks out of view at the bottom and comes back.
        angle = 20.0 * np.sin(2 * np.pi * t / 7.0)
        dx = 40.0 * np.sin(2 * np.pi * t / 5.0)
        phase = (t - DIP_FIRST) % DIP_EVERY
        dy = DIP_DEPTH * np.sin(np.pi * phase / DIP_LENGTH) if 0 <= phase < DIP_LENGTH else 0.0
        # The part of the picture around the hand.
        left = 440 - WIDTH // 2
        top = image.height // 6
        turned = image.rotate(angle, resample=Image.BILINEAR,
                              center=(left + WIDTH // 2, top + HEIGHT // 2),
                              translate=(dx, dy), fillcolor=(128, 128, 128))
        return turned.crop((left, top, left + WIDTH, top + HEIGHT))


class SyntheticScene:
    """A real open hand photo swaying slowly over a photo background."""

    def __init__(self):
        self.background = Image.open(FIXTURES / BACKGROUND).convert("RGB").resize((WIDTH, HEIGHT))
        self.hand = hand_image(HAND, HAND_SIZE)

    def at(self, t):
        frame = self.background.copy()
        # Slow sway, a few pixels a frame, as a hand held up in front of a
        # camera moves.
        x = 170 + round(80 * np.sin(2 * np.pi * t / 6.0))
        y = 90 + round(30 * np.sin(2 * np.pi * t / 4.0))
        frame.paste(self.hand, (x, y))
        return frame


RECORDINGS = {"real": RealScene, "synthetic": SyntheticScene}


def write_recording(folder, track_seconds, search_seconds, recording="real", seed=7):
    """The frames of both states as frame_%04d.jpg; the number of the first
    frame without a hand and of the last frame."""
    rng = np.random.default_rng(seed)
    background = Image.open(FIXTURES / BACKGROUND).convert("RGB").resize((WIDTH, HEIGHT))
    scene = RECORDINGS[recording]()
    track = round(track_seconds * FPS)
    total = track + round(search_seconds * FPS)
    for n in range(1, total + 1):
        frame = scene.at(n / FPS) if n <= track else background.copy()
        pixels = np.asarray(frame, dtype=np.int16)
        pixels = pixels + rng.integers(-3, 4, size=pixels.shape, dtype=np.int16)
        Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8)).save(
            folder / f"frame_{n:04d}.jpg", quality=90)
    return track + 1, total


def cpu_seconds(stat):
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def thread_cpu(pid):
    """CPU seconds of each thread, by "name/id"."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            out[f"{name}/{task.name}"] = cpu_seconds((task / "stat").read_text())
        except OSError:
            pass
    return out


def proc_sample(pid):
    """(monotonic time, CPU seconds, resident MB, threads, CPU seconds by
    thread), or None once the process is gone."""
    try:
        now = time.monotonic()
        stat = Path(f"/proc/{pid}/stat").read_text()
        status = Path(f"/proc/{pid}/status").read_text()
        by_thread = thread_cpu(pid)
    except OSError:
        return None
    rss = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1)) / 1024
    threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
    return now, cpu_seconds(stat), rss, threads, by_thread


class Sampler:
    def __init__(self, pid, period=0.5):
        self.samples = []
        self._pid, self._period = pid, period
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            sample = proc_sample(self._pid)
            if sample is None:
                return
            self.samples.append(sample)
            self._stop.wait(self._period)

    def close(self):
        self._stop.set()
        self._thread.join(5)

    def window(self, start, end):
        """CPU % of one core, resident MB and threads at the end, highest
        thread count, over the samples within [start, end]."""
        inside = [s for s in self.samples if start <= s[0] <= end]
        if len(inside) < 2:
            return None
        first, last = inside[0], inside[-1]
        seconds = last[0] - first[0]
        cpu = 100.0 * (last[1] - first[1]) / seconds
        by_thread = {name: 100.0 * (at - first[4].get(name, 0.0)) / seconds
                     for name, at in last[4].items()}
        return {"cpu": cpu, "by_thread": by_thread, "rss": last[2], "rss_max": max(s[2] for s in inside),
                "threads": last[3], "threads_max": max(s[3] for s in inside),
                "seconds": last[0] - first[0]}


def smaps_by_file(pid, top=14):
    """Resident MB of the process by mapped file (anonymous memory as one)."""
    totals, name = {}, None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        head = line.split()
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
            name = head[5] if len(head) > 5 else "[anonymous]"
            if name.startswith("/"):
                name = os.path.basename(name)
        elif head and head[0] == "Rss:":
            totals[name] = totals.get(name, 0) + int(head[1])
    ordered = sorted(totals.items(), key=lambda kv: -kv[1])
    return [(n, kb / 1024) for n, kb in ordered[:top]], sum(totals.values()) / 1024


def bare_inference_ms(model, runs):
    """Median wall and CPU milliseconds of one bare inference of `model`,
    measured by bench_model in this run."""
    tool = BUILD / "bench" / "bench_model"
    out = subprocess.run([str(tool), "--only", model, "--runs", str(runs)],
                         capture_output=True, text=True, timeout=600).stdout
    match = re.search(re.escape(model) + r"\s+median\s+([\d.]+) ms.*cpu\s+([\d.]+) ms", out)
    if not match:
        print(out)
        raise SystemExit(f"bench_model gave no figure for {model}")
    return float(match.group(1)), float(match.group(2))


def start_engine(pattern):
    env = dict(os.environ)
    env.update({"GESTRIX_CAMERA_0": pattern, "PYTHONPATH": str(ENTRY.parent),
                "PYTHONDONTWRITEBYTECODE": "1"})
    flags = ["--camera", "0", "--mode", "navigate", "--swipe-target", "slides",
             "--swipe-axis", "horizontal", "--zoom-sensitivity", "3", "--drag-sensitivity", "3",
             "--scroll-sensitivity", "3", "--swipe-sensitivity", "3", "--activation", "classic",
             "--deactivation", "thumb_tuck"]
    return subprocess.Popen([str(PYTHON), str(ENTRY), *flags], cwd=ENTRY.parent, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def stop_engine(proc):
    if proc.poll() is None:
        try:
            click_stop_button()
            proc.wait(timeout=15)
        except (subprocess.TimeoutExpired, AssertionError, subprocess.CalledProcessError):
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    return proc.returncode


def wait_until(at, proc):
    while time.monotonic() < at and proc.poll() is None:
        time.sleep(0.1)


STATES = ("tracking", "search", "silent")
LANDMARK = "hand_landmark_lite.tflite"
PALM = "palm_detection_lite.tflite"


def measure(window, settle, recording="real", smaps=False, keep_frames=None):
    """One run of the engine through its three states: the figures of each
    state (None for a state the engine did not reach), the resident memory
    by mapped file when asked, the exit code and the end of the log."""
    span = settle + window
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(keep_frames or scratch)
        folder.mkdir(parents=True, exist_ok=True)
        # The search state ends with the window and a second of margin.
        first_empty, last = write_recording(folder, span + 1.0, span + 1.0, recording)
        frames = FrameWatch(folder)
        proc = start_engine(str(folder / "frame_%04d.jpg"))
        log = []
        reader = threading.Thread(target=lambda: log.extend(l.rstrip("\n") for l in proc.stderr),
                                  daemon=True)
        reader.start()
        sampler = Sampler(proc.pid)
        figures, breakdown = {}, None
        try:
            started = None
            deadline = time.monotonic() + 120
            while started is None and time.monotonic() < deadline and proc.poll() is None:
                started = frames.read_at(1)
                time.sleep(0.05)
            if started is None:
                raise SystemExit("the engine never read a frame:\n" + "\n".join(log))
            wait_until(started + span, proc)
            figures["tracking"] = sampler.window(started + settle, started + span)
            if smaps and proc.poll() is None:
                breakdown = smaps_by_file(proc.pid)
            empty_at = None
            while empty_at is None and proc.poll() is None:
                empty_at = frames.read_at(first_empty)
                time.sleep(0.05)
            wait_until(empty_at + span, proc)
            figures["search"] = sampler.window(empty_at + settle, empty_at + span)
            while proc.poll() is None and not any(SILENT_LINE in l for l in log):
                time.sleep(0.1)
            silent_at = time.monotonic()
            wait_until(silent_at + span, proc)
            figures["silent"] = sampler.window(silent_at + settle, silent_at + span)
        finally:
            sampler.close()
            rc = stop_engine(proc)
            reader.join(5)
            frames.close()
    return {"figures": figures, "breakdown": breakdown, "rc": rc, "log": log[-30:]}


def start_baseline(build, window, settle, recording):
    """This benchmark on another build folder's engine, under a display of
    its own, printing one run's figures as JSON."""
    build = Path(build).resolve()
    env = dict(os.environ, GESTRIX_BUILD_DIR=str(build),
               GESTRIX_RESOURCES=str(build / "resources"))
    return subprocess.Popen([str(ROOT / "scripts" / "with-display"), sys.executable, __file__,
                             "--one-run-json", "--window", str(window), "--settle", str(settle),
                             "--recording", recording],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def cpu_of(run, state):
    f = run["figures"].get(state) if run else None
    return f["cpu"] if f else None


def print_run(label, run, bare):
    print(f"{label}: exit code {run['rc']}; bare lite landmark inference median "
          f"{bare['landmark'][0]:.2f} ms (CPU {bare['landmark'][1]:.2f} ms), palm detection "
          f"{bare['palm'][0]:.2f} ms (CPU {bare['palm'][1]:.2f} ms)")
    print(f"  {'state':<10}{'CPU % core':>12}{'resident MB':>13}{'(max)':>8}"
          f"{'threads':>9}{'(max)':>7}  worth / s")
    for state in STATES:
        f = run["figures"].get(state)
        if f is None:
            print(f"  {state:<10}  no figures (the engine ended early)")
            continue
        # (cpu / 100 s per s) / (cpu_ms / 1000 s): bare inferences' worth per second; search
        # mode is read against the palm model it runs, the others against the landmark model.
        model = "palm" if state == "search" else "landmark"
        worth = f["cpu"] * 10.0 / bare[model][1]
        print(f"  {state:<10}{f['cpu']:>12.1f}{f['rss']:>13.1f}{f['rss_max']:>8.1f}"
              f"{f['threads']:>9}{f['threads_max']:>7}  {worth:.1f} {model}")
    print("  CPU % of one core by thread:")
    for state in STATES:
        f = run["figures"].get(state)
        if f:
            parts = sorted(f["by_thread"].items(), key=lambda kv: -kv[1])
            print(f"    {state:<9} " + ", ".join(f"{n} {v:.1f}" for n, v in parts))
    if run["rc"] != 0:
        print("  engine log:\n" + "\n".join("    " + l for l in run["log"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--window", type=float, default=25.0, help="seconds measured per state")
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds in a state before it is measured")
    parser.add_argument("--runs", type=int, default=300, help="bare inferences timed per model")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of the whole measurement; medians are printed")
    parser.add_argument("--baseline", metavar="BUILD",
                        help="another build folder whose engine is measured at the same time")
    parser.add_argument("--smaps", action="store_true",
                        help="also print resident memory by mapped file")
    parser.add_argument("--keep-frames", help="folder for the recording (kept)")
    parser.add_argument("--recording", choices=sorted(RECORDINGS), default="real",
                        help="what the camera shows while the engine tracks")
    parser.add_argument("--one-run-json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        raise SystemExit("needs an X display: run under scripts/with-display")
    if args.one_run_json:
        run = measure(args.window, args.settle, args.recording)
        print(json.dumps({k: run[k] for k in ("figures", "rc", "log")}))
        return

    print(f"engine as the shell starts it, 30 fps {args.recording} recording of 640x480 JPEG "
          f"frames; {args.window:g} s per state after {args.settle:g} s settling")
    if args.baseline:
        print(f"baseline: the engine of {args.baseline}, measured at the same time")
    runs, bares, baselines = [], [], []
    for n in range(1, args.repeat + 1):
        other = (start_baseline(args.baseline, args.window, args.settle, args.recording)
                 if args.baseline else None)
        run = measure(args.window, args.settle, args.recording, smaps=args.smaps and n == 1,
                      keep_frames=args.keep_frames)
        base = None
        if other is not None:
            out, err = other.communicate(timeout=600)
            try:
                base = json.loads(out.strip().splitlines()[-1])
            except (ValueError, IndexError):
                print(f"run {n}: the baseline gave no figures:\n{err[-2000:]}")
        bare = {"landmark": bare_inference_ms(LANDMARK, args.runs),
                "palm": bare_inference_ms(PALM, args.runs)}
        runs.append(run)
        bares.append(bare)
        baselines.append(base)
        print_run(f"run {n}", run, bare)
        if run["breakdown"]:
            top, total = run["breakdown"]
            print(f"  resident memory by mapped file in the tracking state (total {total:.1f} MB):")
            for name, mb in top:
                print(f"    {mb:7.1f} MB  {name}")
        if base:
            print("  baseline: " + ", ".join(
                f"{state} {cpu_of(base, state):.1f}" if cpu_of(base, state) is not None
                else f"{state} -" for state in STATES) + " (CPU % core)")

    if args.repeat > 1 or args.baseline:
        print(f"medians of {len(runs)} run(s):")
        print(f"  {'state':<10}{'CPU % core':>12}{'worth / s':>11}{'resident MB':>13}"
              f"{'threads':>9}{'baseline':>10}{'share':>8}")
        for state in STATES:
            model = "palm" if state == "search" else "landmark"
            cpu = median(cpu_of(r, state) for r in runs)
            worth = median(cpu_of(r, state) * 10.0 / b[model][1] for r, b in zip(runs, bares)
                           if cpu_of(r, state) is not None)
            rss = median(r["figures"][state]["rss"] for r in runs if r["figures"].get(state))
            threads = median(r["figures"][state]["threads_max"] for r in runs
                             if r["figures"].get(state))
            base_cpu = median(cpu_of(b, state) for b in baselines)
            # The share is taken run by run, against the baseline of the same moments.
            share = median(cpu_of(r, state) / cpu_of(b, state) for r, b in zip(runs, baselines)
                           if cpu_of(r, state) is not None and cpu_of(b, state))

            def text(v, fmt):
                return format(v, fmt) if v is not None else "-"
            print(f"  {state:<10}{text(cpu, '12.1f')}{text(worth, '11.1f')}{text(rss, '13.1f')}"
                  f"{text(threads, '9.0f')}{text(base_cpu, '10.1f')}"
                  f"{text(share * 100 if share is not None else None, '7.0f')}"
                  f"{'%' if share is not None else ''}")
        print("  (worth / s: bare inferences' worth of CPU per second, search against the palm "
              "model, the others against the landmark model; share: CPU as a fraction of the "
              "baseline's, run by run)")


if __name__ == "__main__":
    main()
