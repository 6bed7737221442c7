"""The desktop shell under repetition: its threads, mappings (/proc/PID/maps
lines) and resident memory before and after many start/stop cycles and page
commands, and its resident memory and CPU while idle with the panel hidden.
Prints figures; never fails on them.

    GESTRIX_RESOURCES=build/resources GESTRIX_SOURCE_DIR=. \\
      scripts/with-display /usr/bin/python3 bench/shell_soak.py \\
      [--program build/app/bin/corvanti_desktop] [--cycles 1000] [--commands 10000]

The program is a copy beside a resources folder whose engine is a stand-in
that prints a line and sleeps (so the figures are the shell's), started by
WebKit's WebDriver; every command goes through the panel page's own bridge,
awaited as the page awaits it. The page's opener is a stand-in xdg-open that
ends at once (nothing is opened)."""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "display"))

import shell_support  # noqa: E402
from shell_support import PROGRAM, Shell, WebDriver, children, fake_app  # noqa: E402

ENGINE = """#!/bin/sh
echo "stand-in engine up"
exec sleep 600
"""


def figures(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    rss = next(int(line.split()[1]) for line in status.splitlines() if line.startswith("VmRSS:"))
    maps = Path(f"/proc/{pid}/maps").read_text().count("\n")
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return {"threads": threads, "mappings": maps, "rss_kib": rss}


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def show(label, values):
    print(f"{label:<34} threads {values['threads']:>4}   mappings {values['mappings']:>5}   "
          f"resident {values['rss_kib']:>7} KiB", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=str(PROGRAM))
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--commands", type=int, default=10000)
    parser.add_argument("--idle", type=float, default=60.0, help="seconds of idle measurement")
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        shell_support.PROGRAM = Path(options.program)  # what fake_app copies
        program = fake_app(folder / "app")
        (folder / "app" / "Resources" / "python-embed" / "bin" / "python3").write_text(ENGINE)
        opener = folder / "bin" / "xdg-open"
        opener.parent.mkdir()
        opener.write_text("#!/bin/sh\nexit 0\n")
        opener.chmod(0o755)
        shell = Shell(folder / "run", program=program,
                      env={"PATH": f"{opener.parent}:{os.environ['PATH']}"})
        driver = WebDriver(program, shell.env)
        try:
            pid = children(driver.driver.pid)[0]
            driver._call("POST", f"/session/{driver.session}/timeouts", {"script": 600000})
            time.sleep(5)  # the page loaded and settled
            before = figures(pid)
            show("after start-up", before)

            idle_start = cpu_seconds(pid)
            time.sleep(options.idle)
            idle_cpu = (cpu_seconds(pid) - idle_start) / options.idle * 100
            idle = figures(pid)
            print(f"idle {options.idle:.0f} s, panel hidden: CPU {idle_cpu:.2f} %, "
                  f"resident {idle['rss_kib']} KiB", flush=True)

            done = 0
            started = time.monotonic()
            while done < options.cycles:
                batch = min(20, options.cycles - done)
                answer = driver.run(
                    "(async () => { const s = window.__CORVANTI__; let failed = 0;"
                    " for (let i = 0; i < arguments[0]; i++) {"
                    "  try { await s.invoke('start_gesture_control', {config: {}}); }"
                    "  catch (e) { failed++; }"
                    "  try { await s.invoke('stop_gesture_control', {}); } catch (e) {} }"
                    " done(failed); })();", batch)
                if answer:
                    print(f"  {answer} starts of {batch} failed", flush=True)
                done += batch
            print(f"{options.cycles} start/stop cycles in {time.monotonic() - started:.0f} s",
                  flush=True)
            time.sleep(3)
            show(f"after {options.cycles} cycles", figures(pid))

            started = time.monotonic()
            done = 0
            while done < options.commands:
                batch = min(500, options.commands - done)
                driver.run(
                    "(async () => { const s = window.__CORVANTI__;"
                    " for (let i = 0; i < arguments[0]; i += 50) {"
                    "  const calls = [];"
                    "  for (let j = 0; j < 50; j++) calls.push(j % 2"
                    "    ? s.invoke('open_url', {url: 'https://corvanti.ai/user_guide.html'})"
                    "    : s.invoke('is_gesture_control_running', {}));"
                    "  await Promise.allSettled(calls); }"
                    " done(true); })();", batch)
                done += batch
            print(f"{options.commands} commands (half open_url) in "
                  f"{time.monotonic() - started:.0f} s", flush=True)
            time.sleep(3)
            after = figures(pid)
            show(f"after {options.commands} commands", after)
        finally:
            driver.close()
            shell.stop()


if __name__ == "__main__":
    main()
