"""Engine process: builds one HandGestureController from the engine's flags
and runs it until it stops; the process ends when it returns.

The shell passes all ten flags, each followed by its value. A flag left out
keeps the controller's own default. The flags are the module's own list of
engine options, the same list the shell writes them from.
"""

import argparse
import sys


def parse_flags(argv, options):
    """The engine's options, as the module describes them, from argv."""
    parser = argparse.ArgumentParser(
        prog="entrypoint", description="Runs the gesture engine with the given settings.")
    for flag, keyword, kind, _table, _default in options:
        # The camera id is a number; every other value goes to the controller
        # as written, and it falls back to its defaults on words it does not
        # know and clamps the levels.
        parser.add_argument(flag, dest=keyword, default=argparse.SUPPRESS,
                            type=int if kind == "camera" else str)
    return vars(parser.parse_args(argv))


def main(argv=None):
    import gestrix

    keywords = parse_flags(sys.argv[1:] if argv is None else argv, gestrix._ENGINE_OPTIONS)

    controller = gestrix.HandGestureController(**keywords)
    try:
        controller.run()
    except KeyboardInterrupt:
        # The engine has already shut down: end quietly, as an interrupted
        # command does.
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
