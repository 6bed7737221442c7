"""Engine process: builds one HandGestureController from the engine's flags
and runs it until it stops; the process ends when it returns.

The shell passes all ten flags, each followed by its value. A flag left out
keeps the controller's own default. The flags are the module's own list of
engine options, the same list the shell writes them from.

The exit status tells how it ended: 0 after the rail's stop button, 1 when
the engine could not start or its loop failed, 2 for a bad flag (an
abbreviated one, a word outside its table, a level or camera id that is no
whole number), 128 + the signal's number after a stop signal.

The stop signals are taken before anything else, so that the first one
decides how the process ends from the script's first lines on.
"""

import os
import signal
import sys

# The signals that end the engine the way Ctrl-C does: every signal whose
# default would end the process from outside, so that none of them leaves a
# key held. (Faults the process raises in itself, and the signals Python
# already ignores, are not among them.)
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO,
                signal.SIGPWR, signal.SIGXCPU, signal.SIGSTKFLT,
                *range(signal.SIGRTMIN, signal.SIGRTMAX + 1))


def signal_name(signum):
    """"SIGTERM", or "SIGRTMIN+3" for a real-time signal without a name."""
    try:
        return signal.Signals(signum).name
    except ValueError:
        return f"SIGRTMIN+{signum - signal.SIGRTMIN}"


class Stopped(SystemExit):
    """A stop signal. A SystemExit, so that it passes through Tk's callbacks
    (which report and swallow other errors) and through the engine's loop,
    whose shutdown lets go of held input before it passes on."""

    def __init__(self, signum):
        super().__init__(128 + signum)
        self.signum = signum


def ignore_stop_signals():
    """From here until the process has ended, the interpreter's exit
    included, no stop signal cuts the shutdown short or changes the exit
    status (the shell follows its SIGTERM with signal 9 if need be). Ignored
    by the kernel, not by a handler: the interpreter's exit puts its
    handlers' signals back to their default, not ignored ones. (Setting a
    handler first runs those of signals still pending.)"""
    for s in STOP_SIGNALS:
        signal.signal(s, signal.SIG_IGN)


def _end_at_once(signum):
    """Ends the process for a stop signal that came before the engine held
    anything, wherever the main thread is. The line is written as the log
    writes its own: the log may not be set up yet, or be in the middle of a
    record."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    try:
        os.write(2, f"INFO: Stopping: {signal_name(signum)}\n".encode())
    except OSError:
        pass
    os._exit(128 + signum)


class _StopSignals:
    """While in force, the first of STOP_SIGNALS decides how the process
    ends, and later ones are ignored; once the block is left (whichever way
    the engine stopped) they all are.

    Around the engine's loop, the first raises Stopped in the main thread:
    the loop lets go of held input before it passes on. Before the loop
    nothing is held, and the main thread may be anywhere: in an import, in
    argparse, in the controller's construction or the camera error box
    (which let Python's handlers run while they wait). There (`at_once`) the
    first ends the process where it is, with its "Stopping:" line and
    status: an exception could be taken for a failed start, or be swallowed
    by a library on its way out."""

    def __init__(self, at_once=False):
        self.at_once = at_once
        self.received = None

    def __enter__(self):
        # Python runs the handlers of signals pending together in the order
        # of their numbers; the wakeup pipe holds them in the order they were
        # delivered.
        self._arrivals, arrivals_in = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self._wakeup = signal.set_wakeup_fd(arrivals_in, warn_on_full_buffer=False)
        self._arrivals_in = arrivals_in
        for s in STOP_SIGNALS:
            signal.signal(s, self._handle)
        return self

    def _handle(self, signum, frame):
        if self.received is not None:
            return
        # Set before any call, where a second signal's handler could run.
        self.received = signum
        try:
            first = os.read(self._arrivals, 1)
        except BlockingIOError:
            first = b""
        if first:
            self.received = first[0]
        if self.at_once:
            _end_at_once(self.received)
        raise Stopped(self.received)

    def __exit__(self, *exc):
        ignore_stop_signals()
        signal.set_wakeup_fd(self._wakeup)
        os.close(self._arrivals)
        os.close(self._arrivals_in)
        return False


if __name__ == "__main__":
    # Before the imports below, the heavy ones above all (gestrix loads
    # OpenCV, Qt and Tk): the rule holds from here on. A starter may keep the
    # stop signals blocked across the interpreter's own start, so that none
    # comes before they can be taken here: they are let in now.
    _StopSignals(at_once=True).__enter__()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)

import argparse  # noqa: E402 (after the stop signals are taken)
import logging  # noqa: E402
import re  # noqa: E402


# The largest frame the engine takes (its camera refuses larger ones, sizing
# each frame file from its header), as OpenCV's own limits on the images its
# decoders read: a second guard of the same size, kept for a user's stricter
# setting. OpenCV reads them once, as its image codecs load with gestrix.
DECODED_IMAGE_LIMITS = (("OPENCV_IO_MAX_IMAGE_WIDTH", 8192),
                        ("OPENCV_IO_MAX_IMAGE_HEIGHT", 8192),
                        ("OPENCV_IO_MAX_IMAGE_PIXELS", 8192 * 4320))

_OPENCV_SIZE = re.compile(r"([0-9]+)(|KB|Kb|kb|MB|Mb|mb)")


def opencv_size(text):
    """A size setting as OpenCV reads it (digits, then nothing, KB or MB), or
    None for text it cannot read: it then ends the process as it loads."""
    match = _OPENCV_SIZE.fullmatch(text)
    if match is None or int(match[1]) >= 2**64:
        return None
    scale = {"": 1, "k": 1024, "m": 1024 * 1024}[match[2][:1].lower()]
    return int(match[1]) * scale % 2**64  # as OpenCV's size_t computes it


def limit_decoded_images(environ):
    """Holds OpenCV's decoders to the engine's frame limits in `environ`. A
    stricter value the user set stays; a looser one would let a frame the
    engine refuses be decoded first, and one OpenCV cannot read would end the
    process: both give way. The settings replaced, as (name, value, limit)."""
    replaced = []
    for name, limit in DECODED_IMAGE_LIMITS:
        value = environ.get(name)
        if value is not None:
            size = opencv_size(value)
            if size is not None and size <= limit:
                continue
            replaced.append((name, value, limit))
        environ[name] = str(limit)
    return replaced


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


def level(text):
    """A sensitivity level: a whole number as int() reads it. The controller
    clamps it to 1..5; text it could not read would silently become 3."""
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"invalid level value: {text!r} (a whole number, 1 to 5)") from None


def joined_values(argv, flags):
    """`argv` with each of `flags` joined to the value after it ("--x=-inf"),
    so that a value starting with "-" is read as the value it is, not as an
    unknown flag."""
    out, i = [], 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--":
            out.extend(argv[i:])
            break
        value = argv[i + 1] if i + 1 < len(argv) else None
        if arg in flags and value is not None and value.startswith("-") and value not in flags:
            out.append(f"{arg}={value}")
            i += 2
        else:
            out.append(arg)
            i += 1
    return out


def parse_flags(argv, gestrix):
    """The constructor keywords of the flags given, read by the engine's
    own list of options (flag, keyword, kind, table, default). A word
    outside its table in the module is an argument error that lists them."""
    parser = argparse.ArgumentParser(
        prog="entrypoint", description="Runs the gesture engine with the given settings.",
        allow_abbrev=False)
    types = {"camera": camera_id, "level": level, "word": str}
    for flag, keyword, kind, table, _default in gestrix._ENGINE_OPTIONS:
        settings = {"type": types[kind]}
        if kind == "word":
            settings["choices"] = list(getattr(gestrix, table))
        parser.add_argument(flag, dest=keyword, default=argparse.SUPPRESS, **settings)
    flags = {option[0] for option in gestrix._ENGINE_OPTIONS}
    return vars(parser.parse_args(joined_values(argv, flags)))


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
        logging.info("Stopping: %s", signal_name(stopped.signum))
        return stopped.code
    return 1 if controller.run_error is not None else 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    replaced = limit_decoded_images(os.environ)
    import gestrix
    import osbackend

    for name, value, limit in replaced:
        logging.warning("%s=%s replaced by %d, the largest frame the engine takes", name, value,
                        limit)

    keywords = parse_flags(argv, gestrix)
    # Why the engine's windows cannot open, or None.
    problem = osbackend.display_problem()
    if problem is not None:
        print(f"Error: cannot open the preview window: {problem}", file=sys.stderr, flush=True)
        return 1
    try:
        controller = gestrix.HandGestureController(**keywords)
    except Exception as error:  # a model, window or camera that failed
        print(f"Error: {error}", file=sys.stderr, flush=True)
        return 1
    return run(controller)


if __name__ == "__main__":
    try:
        status = main()
    finally:
        # The way out is decided (argparse's exit included).
        ignore_stop_signals()
    sys.exit(status)
