#!/usr/bin/python3 -S
"""ninja_depfile.py SOURCE_DIR BUILD_DIR COMPILER ARGS...

A compiler launcher for folders whose paths Ninja cannot read in a depfile:
Ninja ends a path at a quote or a backtick, and has no escape for them, so
every header under such a folder would count as missing and every build
would recompile everything. This runs the compile, then rewrites the paths in
its make-style depfile (the -MF argument) that lie under the build folder as
relative to it (Ninja runs there), and those under the source folder as paths
through BUILD_DIR/CMakeFiles/source-tree, a link to the source folder that
the build makes. The compiler's status is this program's status.
"""
import os
import subprocess
import sys


def depfile_form(path):
    """A path as GCC writes it into a depfile."""
    return path.replace("$", "$$").replace("#", "\\#").replace(" ", "\\ ")


def depfile_of(args):
    for i, arg in enumerate(args):
        if arg == "-MF" and i + 1 < len(args):
            return args[i + 1]
        if arg.startswith("-MF") and len(arg) > 3:
            return arg[3:]
    return None


def main():
    if len(sys.argv) < 4:
        print("usage: ninja_depfile.py SOURCE_DIR BUILD_DIR COMPILER ARGS...", file=sys.stderr)
        return 2
    source, build, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    status = subprocess.call(command)
    depfile = depfile_of(command)
    if status != 0 or depfile is None or not os.path.exists(depfile):
        return status
    with open(depfile, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    # The build folder first: it often lies inside the source folder.
    text = text.replace(depfile_form(build.rstrip("/") + "/"), "")
    text = text.replace(depfile_form(source.rstrip("/") + "/"), "CMakeFiles/source-tree/")
    with open(depfile + ".tmp", "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text)
    os.replace(depfile + ".tmp", depfile)
    return status


if __name__ == "__main__":
    sys.exit(main())
