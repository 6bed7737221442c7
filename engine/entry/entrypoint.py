"""Engine process: builds one HandGestureController from the engine's flags
and runs it until it stops; the process ends when it returns.

The shell passes all ten flags, each followed by its value. A flag left out
keeps the controller's own default. The flags are the module's own list of
engine options, the same list the shell writes them from.

The exit status tells how it ended: 0 after the rail's stop button, 1 when
the engine could not start or its loop failed, 2 for a bad flag, 128 + the
signal's number after SIGINT, SIGTERM or SIGHUP.
"""

import argparse
import logging
import signal
import sys

# The signals that end the engine the way Ctrl-C does.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

CAMERA_ID_RANGE = (-2**31, 2**31 - 1)


def camera_id(text):
    """A camera index: an integer the camera layer can hold."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
    low, high = CAMERA_ID_RANGE
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"camera id {value} is out of range ({low} to {high})")
    return value


def parse_flags(argv, gestrix):
    """The constructor keywords of the flags given, read by the engine's
    own list of options (flag, keyword, kind, table, default). A word
    outside its table in the module is an argument error that lists them."""
    parser = argparse.ArgumentParser(
        prog="entrypoint", description="Runs the gesture engine with the given settings.")
    for flag, keyword, kind, table, _default in gestrix._ENGINE_OPTIONS:
        # The four levels go to the controller as written: it clamps them.
        settings = {"type": camera_id if kind == "camera" else str}
        if kind == "word":
            settings["choices"] = list(getattr(gestrix, table))
        parser.add_argument(flag, dest=keyword, default=argparse.SUPPRESS, **settings)
    return vars(parser.parse_args(argv))


class Stopped(SystemExit):
    """A stop signal. A SystemExit, so that it passes through Tk's callbacks
    (which report and swallow other errors) and through the engine's loop,
    whose shutdown lets go of held input before it passes on."""

    def __init__(self, signum):
        super().__init__(128 + signum)
        self.signum = signum


class _StopSignals:
    """While in force, the first of STOP_SIGNALS raises Stopped in the main
    thread; later ones are ignored, so that they cannot cut the shutdown
    short (the shell follows its SIGTERM with signal 9 if need be)."""

    def __enter__(self):
        self.received = None
        self._saved = {s: signal.signal(s, self._handle) for s in STOP_SIGNALS}
        return self

    def _handle(self, signum, frame):
        if self.received is not None:
            return
        self.received = signum
        raise Stopped(signum)

    def __exit__(self, *exc):
        for s, handler in self._saved.items():
            signal.signal(s, handler)
        return False


def run(controller):
    """Runs a built controller until it stops; the process's exit status.
    Whatever way it ends, held input is let go before the end is logged."""
    if not controller.camera_ready:
        controller.run()  # logs that it does not start
        return 1
    stopped = None
    try:
        with _StopSignals():
            try:
                controller.run()
            except Stopped as stop:
                stopped = stop
            finally:
                # A stop before the loop started (or one that cut its
                # shutdown short) leaves nothing held either.
                controller.close()
    except Stopped as stop:  # arrived while closing: already closed
        stopped = stopped or stop
    if stopped is not None:
        logging.info("Stopping: %s", signal.Signals(stopped.signum).name)
        return stopped.code
    return 1 if controller.run_error is not None else 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    import gestrix
    import osbackend

    keywords = parse_flags(argv, gestrix)
    # Why the engine's windows cannot open, or None.
    problem = osbackend.display_problem()
    if problem is not None:
        print(f"Error: cannot open the preview window: {problem}", file=sys.stderr, flush=True)
        return 1
    # Until the controller stands nothing is held: a signal ends the process
    # at once, also while the camera error box waits for its button.
    for s in STOP_SIGNALS:
        signal.signal(s, signal.SIG_DFL)
    try:
        controller = gestrix.HandGestureController(**keywords)
    except Exception as error:  # a model, window or camera that failed
        print(f"Error: {error}", file=sys.stderr, flush=True)
        return 1
    return run(controller)


if __name__ == "__main__":
    sys.exit(main())
