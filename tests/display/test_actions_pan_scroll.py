"""Fist pan and pose scrolling end to end: the engine runs as the shell starts
it, its camera a recording built from real hand photos, the real tracker and
finger detector reading the poses, and the wheel notches read back from the X
server with the raw-event recorder. The engine is armed by a held open palm
(activation "palm_hold").

How many notches a movement gives depends on which frames the engine keeps
(it drops every second frame while it keeps up), so the counts are checked
against the movement within bounds; which buttons, in which order, exactly."""

from engine_support import Scene, in_order, needs_engine, notch_runs, record_engine

pytestmark = needs_engine

PALM = "open_palm__hagrid_palm.jpg"
FIST = "fist__hagrid_fist.jpg"
THUMB = "thumb_up__hagrid_like.jpg"
WHEEL_UP, WHEEL_DOWN, WHEEL_LEFT, WHEEL_RIGHT = 4, 5, 6, 7
PAN_GAIN = 55  # notches per frame width or height at drag level 3


def test_a_moving_fist_drags_the_view_with_notches_on_both_axes(tmp_path):
    size, start, end = 240, (300, 60), (100, 200)
    scene = (Scene(tmp_path)
             .hold(None, 0.3)
             .hold(PALM, 2.0, size, start)        # arms; an open palm drags nothing
             .hold(FIST, 0.6, size, start)        # the fist takes the hand
             .move(FIST, 0.6, start, end, size)   # to the right and down, as the engine sees it
             .hold(FIST, 0.4, size, end)
             .hold(None, 0.5))                    # the hand gone: released
    rc, lines, events = record_engine(scene, "navigate")
    assert rc == 0, "\n".join(lines)
    in_order(lines, ["Control mode: Zoom & Drag", "▶️  Activated via 'Hold an open palm'",
                     "Pan engaged", "Pan released"])
    # The view follows the hand: the hand goes down, the wheel goes up (content moves
    # down); the hand goes right, the wheel goes left (content moves right). Each step
    # posts its vertical notches, then its horizontal ones.
    runs = notch_runs(events)
    assert {button for button, _ in runs} == {WHEEL_UP, WHEEL_LEFT}, runs
    assert runs[0][0] == WHEEL_UP
    down = sum(n for button, n in runs if button == WHEEL_UP)
    across = sum(n for button, n in runs if button == WHEEL_LEFT)
    moved_down = (end[1] - start[1]) / 480 * PAN_GAIN
    moved_across = (start[0] - end[0]) / 640 * PAN_GAIN
    assert 0.5 * moved_down <= down <= 1.5 * moved_down, runs
    assert 0.5 * moved_across <= across <= 1.5 * moved_across, runs


def test_thumb_switches_scrolling_on_then_four_fingers_steer(tmp_path):
    scene = (Scene(tmp_path)
             .hold(None, 0.3)
             .hold(PALM, 2.0)        # arms
             .hold(PALM, 0.7)        # scrolling is off: four fingers up scroll nothing
             .hold(THUMB, 3.3)       # the thumb alone for three seconds switches it on
             .hold(PALM, 0.7)        # four fingers up: scroll up
             .hold(FIST, 0.7)        # four fingers curled: scroll down
             .hold(None, 0.3))
    rc, lines, events = record_engine(scene, "scroll")
    assert rc == 0, "\n".join(lines)
    in_order(lines, ["Control mode: Scroll", "▶️  Activated via 'Hold an open palm'",
                     "Scroll: thumb hold started", "Scroll switched on",
                     "Stop requested from the side rail", "Scroll switched off"])
    runs = notch_runs(events)
    # The thumb alone also has four fingers curled: the frames in which it is still
    # held after the switch scroll down already (no more than a few steps).
    if runs and runs[0][0] == WHEEL_DOWN and len(runs) == 3:
        assert runs[0][1] <= 6, runs
        runs = runs[1:]
    assert [button for button, _ in runs] == [WHEEL_UP, WHEEL_DOWN], runs
    # Two notches a step, one step at most every 0.09 s, for about 0.7 s each.
    for button, notches in runs:
        assert notches % 2 == 0 and 4 <= notches <= 16, runs
