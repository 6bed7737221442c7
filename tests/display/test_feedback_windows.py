"""The windows that only a Python host asks for follow the rail they sit on:
their items go on every rail canvas built, the mode label takes the rail's
colour, they are there whether the rail was built first or later, and what
they and the rail left queued goes with them."""

import gc

import pytest

from feedback_support import root  # noqa: F401 (fixture)
from feedback_support import ACTIVE, IDLE

import feedback_host  # noqa: E402


def hidden(h, item):
    return h.taskbar_canvas.itemcget(item, "state") == "hidden"


def test_a_rail_built_later_gets_the_legacy_indicators(root):
    h = feedback_host.FeedbackHost(root, build=False)
    for name in ("st3_indicator", "st3_red_indicator", "mode_label"):
        with pytest.raises(AttributeError, match=f"has no attribute '{name}'"):
            getattr(h, name)
    h.setup_taskbar()
    assert hidden(h, h.st3_indicator) and hidden(h, h.st3_red_indicator)
    assert h.mode_label.master is h.taskbar and h.mode_label.cget("bg") == IDLE
    h.rail_close()


def test_the_mode_label_takes_the_rails_colour(root):
    h = feedback_host.FeedbackHost(root)
    h.set_taskbar_active(True)
    assert h.mode_label.cget("bg") == h.taskbar_canvas.cget("bg") == ACTIVE
    h.set_taskbar_active(False)
    assert h.mode_label.cget("bg") == h.taskbar_canvas.cget("bg") == IDLE
    h.rail_close()


def test_a_rebuilt_rail_gets_indicators_on_its_new_canvas(root):
    h = feedback_host.FeedbackHost(root)
    first_rail, first_label = h.taskbar, h.mode_label
    h.setup_taskbar()
    assert h.taskbar is not first_rail
    assert h.mode_label is not first_label and h.mode_label.master is h.taskbar
    h.set_red_taskbar_active(True)
    assert not hidden(h, h.st3_red_indicator)
    h.update_swipe_mode_label()
    assert h.mode_label.cget("text") == "Mode 1:\nFwd LTR\nBack RTL"
    h.rail_close()
    first_rail.destroy()


def test_work_a_dropped_rail_left_on_a_shared_host_never_runs(root):
    """A launcher's Tk host outlives the engine's rail under it: the timers
    and posted calls of the rail and its overlays go with them, and the host
    runs on."""
    shared = feedback_host.TkHost(root)
    h = feedback_host.FeedbackHost.under(shared)
    label = h.swipe_label  # under the host's root: it stays
    h.show_swipe("👈", 0)
    h.show_emoji_simple_safe("👉", 0)
    h.show_emoji_middle_text_safe("👉", 0)
    assert shared.pending > 0
    h.rail_close()
    del h
    gc.collect()
    shared.run_due()
    assert shared.pending == 0
    assert label.cget("text") == "👈"  # the dropped rail's hide never ran
    assert root.winfo_exists()
