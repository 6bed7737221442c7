"""Fist pan and pose scrolling end to end: the engine runs as the shell starts
it, its camera a recording built from real hand photos, the real tracker and
finger detector reading the poses, and the wheel notches read back from the X
server with the raw-event recorder. The engine is armed by a held open palm
(activation "palm_hold").

How many notches a movement gives depends on which frames the engine keeps
(it drops every second frame while it keeps up), so the counts are checked
against the movement within bounds; which buttons, in which order, exactly.
On a loaded machine the camera stand-in falls behind its 30 fps and a pose is
shown for longer than the scene says, so time bounds are taken from when the
camera played each frame and when the engine logged, not from the scene."""

import math

from engine_support import Scene, in_order, needs_engine, notch_runs, record, record_engine

pytestmark = needs_engine

PALM = "open_palm__hagrid_palm.jpg"
FIST = "fist__hagrid_fist.jpg"
THUMB = "thumb_up__hagrid_like.jpg"
WHEEL_UP, WHEEL_DOWN, WHEEL_LEFT, WHEEL_RIGHT = 4, 5, 6, 7
PAN_GAIN = 55  # notches per frame width or height at drag level 3
SCROLL_INTERVAL = 0.09  # one scroll step at most this often, of two notches
# Arrival times are read by polling, and the engine runs a frame or two behind
# the camera: this much slack on times compared across the two.
SLACK = 0.2


def most_steps(seconds):
    """The most scroll steps that fit in `seconds`."""
    return math.floor(max(0.0, seconds) / SCROLL_INTERVAL) + 1


def test_a_moving_fist_drags_the_view_with_notches_on_both_axes(tmp_path):
    size, start, end = 240, (300, 60), (100, 200)
    scene = (Scene(tmp_path)
             .hold(None, 0.3)
             .hold(PALM, 3.0, size, start)        # arms; an open palm drags nothing
             .hold(FIST, 1.2, size, start)        # the fist takes the hand before it moves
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
             .hold(PALM, 3.0)        # arms
             .hold(PALM, 0.7)        # scrolling is off: four fingers up scroll nothing
             .mark("thumb").hold(THUMB, 4.0)  # the thumb alone for three seconds switches it on
             .mark("up").hold(PALM, 0.7)     # four fingers up: scroll up
             .mark("down").hold(FIST, 0.7)   # four fingers curled: scroll down
             .mark("gone").hold(None, 0.3))
    run = record(scene, "scroll")
    lines = run.lines
    assert run.rc == 0, "\n".join(lines)
    in_order(lines, ["Control mode: Scroll", "▶️  Activated via 'Hold an open palm'",
                     "Scroll: thumb hold started", "Scroll switched on",
                     "Stop requested from the side rail", "Scroll switched off"])
    # Scrolling stays off until the thumb has been held its three seconds (the
    # engine sees each frame after the camera has played it, never before).
    on = run.logged_at("Scroll switched on")
    assert on - run.played_at(scene, "thumb") >= 3.0
    early = [(e, round(t - on, 2)) for e, t in zip(run.events, run.event_times) if t < on - SLACK]
    assert early == [], early
    runs = notch_runs(run.events)
    # The thumb alone also has four fingers curled: the frames in which it is still
    # held after the switch scroll down already, until the palm's first step up.
    if runs and runs[0][0] == WHEEL_DOWN and len(runs) == 3:
        first_up = run.event_times[2 * runs[0][1]]  # a press and a release a notch
        assert runs[0][1] <= 2 * most_steps(first_up - on + SLACK), (runs, first_up - on)
        runs = runs[1:]
    assert [button for button, _ in runs] == [WHEEL_UP, WHEEL_DOWN], runs
    # Two notches a step, at least two steps, and no more than fit in the time
    # the camera showed the pose.
    for (button, notches), (start, end) in zip(runs, [("up", "down"), ("down", "gone")]):
        shown = run.played_at(scene, end) - run.played_at(scene, start)
        assert notches % 2 == 0 and 4 <= notches <= 2 * most_steps(shown + SLACK), (runs, shown)
