#!/usr/bin/python3
"""build_anywhere.py PROJECT

The project, copied into a folder whose path holds a space, both quotes, a
dollar sign and a backtick, builds there through scripts/build, runs a few of
its tests there, and then builds again with nothing changed: that second
build must do no work. The targets built cover every kind of step the build
has: compiles against headers of the source and of the build folder
(flatc's), a pybind11 module with its strip step, custom commands (models
copied, the entry script compiled, the interpreter folder, page files
embedded, the benchmark frame, the clang fuzz binary), GoogleTest's
discovery, and a test run under scripts/with-display."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PROJECT = Path(sys.argv[1]).resolve()
# Characters that a shell or Ninja's depfile reader takes apart.
AWKWARD = "a b'c\"d$x`e"

TARGETS = [
    "handtrack_model",         # compiles, flatc's generated header
    "handtrack_models",        # copies
    "gestrix_entry",           # py_compile, venv
    "osbackend",               # pybind11 module, LTO and strip
    "osbackend_unit_test",     # GoogleTest discovery after the link
    "osbackend_display_test",  # run below under scripts/with-display
    "webview_display_test",    # embedded page files
    "hands_bench_frame",       # Pillow
    "handtrack_model_fuzz",    # clang, when it is installed
]
TESTS = r"^(osbackend_unit_test\..*|osbackend_display_test_no_wm)$"


def project_files():
    """The working tree as git sees it (tracked and new files, not ignored
    ones); every file but build products when it is no git checkout."""
    try:
        listed = subprocess.run(
            ["git", "-C", str(PROJECT), "ls-files", "-z", "--cached", "--others",
             "--exclude-standard"], check=True, capture_output=True).stdout
        names = [Path(os.fsdecode(n)) for n in listed.split(b"\0") if n]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for folder, dirs, files in os.walk(PROJECT):
            rel = Path(folder).relative_to(PROJECT)
            dirs[:] = [d for d in dirs
                       if not (rel == Path(".") and (d.startswith("build") or d == ".cache"))
                       and d not in ("node_modules", "__pycache__", ".git")]
            names += [rel / f for f in files]
    return names


def copy_project(to):
    for rel in project_files():
        source = PROJECT / rel
        if not source.is_symlink() and not source.exists():
            continue  # deleted in the working tree
        (to / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, to / rel, follow_symlinks=False)
    # The hand models, as scripts/bootstrap leaves them.
    models = Path(os.environ.get("GESTRIX_MODELS_CACHE", PROJECT / ".cache" / "models"))
    shutil.copytree(models, to / ".cache" / "models")


def run(command, **kwargs):
    print("+", " ".join(str(c) for c in command), flush=True)
    return subprocess.run([str(c) for c in command], text=True, capture_output=True, **kwargs)


def check(result, what):
    if result.returncode != 0:
        print(result.stdout[-20000:])
        print(result.stderr[-20000:], file=sys.stderr)
        sys.exit(f"{what} failed with status {result.returncode}")


def main():
    with tempfile.TemporaryDirectory(prefix="build-anywhere-") as temp:
        root = Path(temp) / AWKWARD / "project"
        root.mkdir(parents=True)
        copy_project(root)
        # CMake cannot build under a double quote: scripts/build links build/
        # to a folder in the cache folder, here one with the other characters.
        env = dict(os.environ, XDG_CACHE_HOME=str(Path(temp) / AWKWARD.replace('"', "") / "cache"),
                   CMAKE_BUILD_PARALLEL_LEVEL=str(max(1, (os.cpu_count() or 2) // 2)))
        env.pop("GESTRIX_BUILD_DIR", None)
        build = root / "build"
        targets = [t for t in TARGETS if t != "handtrack_model_fuzz" or shutil.which("clang++")
                   or shutil.which("clang++-14")]
        command = [root / "scripts" / "build", "--target", *targets]
        started = time.monotonic()
        check(run(command, env=env), "the build")
        print(f"first build: {time.monotonic() - started:.0f} s", flush=True)
        module = next((build / "resources" / "python").glob("osbackend.*so"))
        sections = run(["readelf", "-S", module])
        check(sections, "reading the module")
        assert ".symtab" not in sections.stdout, "the module was not stripped"

        tests = run(["ctest", "--test-dir", build, "-R", TESTS, "--output-on-failure"], env=env)
        check(tests, "the tests")
        assert "No tests were found" not in tests.stdout, tests.stdout

        # Configured again and built again with nothing changed: no work.
        again = run([*command, "--", "-d", "explain"], env=env)
        check(again, "the second build")
        if "ninja: no work to do." not in again.stdout:
            print(again.stdout[-20000:])
            print(again.stderr[-20000:], file=sys.stderr)
            sys.exit("the second build, with nothing changed, has work to do")
    print("built in a folder named", AWKWARD, "and nothing left to do the second time")


if __name__ == "__main__":
    main()
