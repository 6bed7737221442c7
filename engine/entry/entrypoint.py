"""Engine process: builds one HandGestureController from the engine's flags
and runs it until it stops; the process ends when it returns.

The shell passes all ten flags, each followed by its value. A flag left out
keeps the controller's own default.
"""

import argparse
import sys

# Flag -> constructor keyword, in the order the shell writes them.
FLAGS = (
    ("--camera", "camera_id"),
    ("--mode", "control_mode"),
    ("--swipe-target", "swipe_target"),
    ("--swipe-axis", "swipe_axis"),
    ("--zoom-sensitivity", "zoom_sensitivity"),
    ("--drag-sensitivity", "drag_sensitivity"),
    ("--scroll-sensitivity", "scroll_sensitivity"),
    ("--swipe-sensitivity", "swipe_sensitivity"),
    ("--activation", "activation"),
    ("--deactivation", "deactivation"),
)


def parse_flags(argv):
    parser = argparse.ArgumentParser(
        prog="entrypoint", description="Runs the gesture engine with the given settings.")
    for flag, keyword in FLAGS:
        # The camera id is a number; every other value goes to the controller
        # as written, and it falls back to its defaults on words it does not
        # know and clamps the levels.
        parser.add_argument(flag, dest=keyword, default=argparse.SUPPRESS,
                            type=int if keyword == "camera_id" else str)
    return vars(parser.parse_args(argv))


def main(argv=None):
    keywords = parse_flags(sys.argv[1:] if argv is None else argv)
    import gestrix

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
