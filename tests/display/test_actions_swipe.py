"""Swipes end to end: the engine runs as the shell starts it, in the mode
"swipe" with the target "slides", its camera a recording built from the open
palm photo (the hand held to arm, then moved across a plain background), the
real tracker finding the hand, and the navigation keys read back from the X
server with the raw-event recorder. The engine is armed by the held palm
itself (activation "palm_hold").

The frames are the camera's, so the engine sees them mirrored: a hand pasted
further right in the file is further left for the engine."""


from engine_support import Scene, in_order, needs_engine, record_engine

pytestmark = needs_engine

PALM = "open_palm__hagrid_palm.jpg"
SIZE = 240  # the photo's side in the 640 x 480 frame: room to move
Y = 120
LEFT, MIDDLE, RIGHT = (20, Y), (200, Y), (380, Y)


def swipe_lines(lines):
    return [l for l in lines if l.startswith(("INFO: Swipe next", "INFO: Swipe prev"))]


def test_a_sweep_sends_one_key_and_the_turned_hand_the_other(tmp_path):
    scene = (Scene(tmp_path)
             .hold(None, 0.3)
             .hold(PALM, 3.0, SIZE, MIDDLE)            # held: arms the engine
             .hold(PALM, 1.0, SIZE, MIDDLE)            # held still
             .move(PALM, 0.3, MIDDLE, RIGHT, SIZE)     # right to left, thumb up: forward
             .hold(PALM, 1.2, SIZE, RIGHT)
             .move(PALM, 0.4, RIGHT, LEFT, SIZE)       # left to right, thumb up: no swipe
             .hold(PALM, 0.6, SIZE, LEFT)
             .hold(None, 0.7)
             .hold(PALM, 0.8, SIZE, RIGHT, rotate=180)  # the hand turned over
             .move(PALM, 0.4, RIGHT, LEFT, SIZE, rotate=180)   # left to right: back
             .hold(PALM, 0.8, SIZE, LEFT, rotate=180))
    rc, lines, events = record_engine(scene, "swipe")
    assert rc == 0, "\n".join(lines)
    in_order(lines, ["Control mode: Swipe",
                     "Swipe target: Slides axis=Sideways (0.75 hand widths, floor 0.100, "
                     "cooldown 1.00s)",
                     "▶️  Activated via 'Hold an open palm'",
                     "Swipe next -> 'right' (Slides)",
                     "Swipe prev -> 'left' (Slides)"])
    assert swipe_lines(lines) == ["INFO: Swipe next -> 'right' (Slides)",
                                  "INFO: Swipe prev -> 'left' (Slides)"]
    assert events == ["key_down Right", "key_up Right", "key_down Left", "key_up Left"]


def test_a_hand_held_still_sends_nothing(tmp_path):
    scene = Scene(tmp_path).hold(None, 0.3).hold(PALM, 3.0, SIZE, MIDDLE)
    # Held still, with the tremor of a real hand: a few pixels to and fro.
    for dx in (0, 3, 5, 3, 0, -3, -5, -3) * 6:
        scene.hold(PALM, 1 / 30, SIZE, (MIDDLE[0] + dx, Y + dx // 2))
    rc, lines, events = record_engine(scene, "swipe")
    assert rc == 0, "\n".join(lines)
    in_order(lines, ["▶️  Activated via 'Hold an open palm'"])
    assert swipe_lines(lines) == []
    assert events == []
