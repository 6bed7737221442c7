"""The engine end to end, as the shell starts it: the embedded interpreter
runs entrypoint.pyc with the ten flags, the camera is a sequence of frames
built from real hand photos (the recorded-camera stand-in), and the real hand
tracker finds the hand. The engine must arm on a held open palm and disarm on
a held pinky."""


from engine_support import in_order, needs_engine, run_engine, write_sequence

pytestmark = needs_engine


def test_a_held_palm_arms_and_a_held_pinky_disarms(tmp_path):
    pattern = write_sequence(tmp_path, [
        (None, 0.5),
        ("open_palm__hagrid_palm.jpg", 3.5),
        ("pinky_only__hagrid_pinkie.jpg", 3.5),
    ])
    rc, lines, _ = run_engine(pattern, "palm_hold", "pinky_hold",
                              until="Deactivated via")
    in_order(lines, [
        "Activation gesture:   Hold an open palm",
        "Deactivation gesture: Hold pinky out",
        "activation: hold started",
        "activation: completed",
        "▶️  Activated via 'Hold an open palm'",
        "⏹️  Deactivated via 'Hold pinky out'",
        "Stop requested from the side rail",
        "Stopping: rail stop button",
    ])
    assert rc == 0, "\n".join(lines)
