"""The launcher window a host fills into its Tk root: its frame and styles,
the three option cards and their choices, the values read back, the Launch
button (its keywords, its refusals, and a real engine run on a recorded
camera until the rail's stop button ends it), the help link and the spare
widget groups."""

import json
import os
import pathlib
import signal
import subprocess
import threading
import time
import tkinter
from tkinter import ttk

import pytest
from PIL import Image, ImageDraw

import gestrix
from engine_support import click_stop_button, needs_engine, write_sequence
from feedback_support import root, screenshot, x11  # noqa: F401  (root: a fixture)

BLUE, YELLOW, INFO, SECONDARY = "#1b78a7", "#ffbd39", "#9954bb", "#373a3c"
GUIDE_URL = json.loads((pathlib.Path(os.environ["GESTRIX_SOURCE_DIR"]) / "vocabulary" / "bridge.json")
                       .read_text())["guide_url"]


def write_logo(folder, side=600):
    """Any PNG serves as the logo; it is shown at a twelfth of its size."""
    image = Image.new("RGBA", (side, side), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    draw.ellipse((20, 20, side - 20, side - 20), fill=YELLOW)
    draw.ellipse((side // 4, side // 4, side * 3 // 4, side * 3 // 4), fill=BLUE)
    image.save(pathlib.Path(folder) / "Logo1.png")


@pytest.fixture
def host(root, tmp_path, monkeypatch):
    """A host's Tk root, shown, in a folder that holds the logo."""
    write_logo(tmp_path)
    monkeypatch.chdir(tmp_path)
    root.deiconify()
    return root


@pytest.fixture
def launcher(host):
    gestrix.create_labeled_inputs(host)
    host.update()
    return host


class Parts:
    """The launcher's widgets, found in the tree it built."""

    def __init__(self, root):
        self.frame_container = [w for w in root.winfo_children()
                                if w.winfo_class() == "TFrame"][-1]
        (self.canvas,) = self.frame_container.winfo_children()
        (self.scrollable_frame,) = self.canvas.winfo_children()
        self.header, self.cards_frame, self.action_frame, self.status_frame = \
            self.scrollable_frame.winfo_children()
        self.logo_label, self.title_label = self.header.winfo_children()
        self.cards = self.cards_frame.winfo_children()
        (self.submit_button,) = self.action_frame.winfo_children()
        (self.status_label,) = self.status_frame.winfo_children()

    def radios(self, card):
        _, _, content = card.winfo_children()
        (options,) = content.winfo_children()
        return [cell.winfo_children()[0] for cell in options.winfo_children()]


def pad(widget, value):
    """A padding as Tk reports it (8, "55 8", (0, 25)), as a tuple of ints."""
    if isinstance(value, int):
        return (value,)
    if isinstance(value, tuple):
        return tuple(int(str(v)) for v in value)
    return tuple(int(v) for v in widget.tk.splitlist(str(value)))


def test_window_frame_header_and_order(launcher):
    r = launcher
    p = Parts(r)
    assert r.title() == "Corvanti AI Desktop"
    assert r.cget("bg") == BLUE
    # 660 wide; as tall as 570 or, where this toolkit's fonts make the content
    # taller, as tall as the content, so that nothing is cut off.
    width, height = r.winfo_width(), r.winfo_height()
    assert width == 660 and height == max(570, p.scrollable_frame.winfo_reqheight())
    x = r.winfo_screenwidth() // 2 - width // 2
    y = r.winfo_screenheight() // 2 - height // 2
    assert r.geometry() == f"{width}x{height}+{x}+{y}"
    # Everything is inside the window: the help link's bottom edge too.
    bottom = p.status_label.winfo_rooty() + p.status_label.winfo_height()
    assert bottom <= r.winfo_rooty() + height

    assert p.canvas.cget("bg") == BLUE and int(p.canvas.cget("highlightthickness")) == 0
    assert p.scrollable_frame.cget("style") == "Custom.TFrame"
    assert p.scrollable_frame.grid_columnconfigure(0)["weight"] == 1
    # The scroll region follows the content.
    assert pad(p.canvas, p.canvas.cget("scrollregion")) == p.canvas.bbox("all")

    assert [str(i) for i in p.logo_label.cget("image")] == [str(p.logo_label.image)]
    assert p.logo_label.image.width() == 50  # a twelfth of the 600 px logo
    assert p.title_label.cget("text") == " Corvanti AI Desktop"
    assert str(p.title_label.cget("foreground")) == "#FFFFFF"
    assert pad(p.header, p.header.pack_info()["pady"]) == (0, 25)

    titles = [card.winfo_children()[0].cget("text") for card in p.cards]
    assert titles == [" 👋 Hand Configuration ", " 📹 Camera Source Selection ",
                      " 🚀 Task & Control Mode "]
    for card in p.cards:
        info = card.pack_info()
        assert (info["fill"], info["expand"], pad(card, info["padx"]), pad(card, info["pady"])) \
            == ("x", 1, (10,), (6,))
        label, separator, content = card.winfo_children()
        assert card.cget("style") == "Card.TFrame" and pad(card, card.cget("padding")) == (10,)
        assert str(label.cget("foreground")) == YELLOW
        assert separator.cget("style") == "info.Horizontal.TSeparator"
        assert content.cget("style") == "Card.TFrame"

    assert p.submit_button.cget("text") == "🚀 Launch Corvanti"
    assert int(str(p.submit_button.cget("width"))) == 35
    assert p.submit_button.cget("style") == "warning.TButton"
    assert p.status_label.cget("text") == "📖 Help & Guide"
    assert str(p.status_label.cget("cursor")) == "hand2"
    assert str(p.status_label.cget("foreground")) == YELLOW
    assert p.status_frame.pack_info()["side"] == "bottom"
    screenshot("launcher")


def test_launcher_styles(launcher):
    style = ttk.Style(launcher)
    assert style.theme_use() == "cosmo"
    for name in ("Custom.TFrame", "Card.TFrame", "Status.TFrame", "CardTitle.TLabel"):
        assert style.lookup(name, "background") == BLUE
    assert str(style.lookup("Card.TFrame", "relief")) == "flat"
    assert str(style.lookup("Card.TFrame", "borderwidth")) == "0"
    assert style.lookup("CardTitle.TLabel", "foreground") == YELLOW
    assert style.lookup("TRadiobutton", "foreground") == YELLOW
    assert style.lookup("TRadiobutton", "focuscolor") == "none"
    for state in ("active", "selected"):
        assert style.lookup("TRadiobutton", "background", [state]) == BLUE
    for state in ("active", "pressed"):
        assert style.lookup("TButton", "background", [state]) == BLUE
    assert style.lookup("TButton", "foreground") == YELLOW
    # The Launch button: the warning colour.
    assert style.lookup("warning.TButton", "background") == "#ff7518"
    # The choices: outline toolbuttons on the launcher's colours, filled when chosen.
    choice = "info.Outline.Toolbutton.TRadiobutton"
    assert style.layout(choice) == style.layout("Toolbutton")
    assert style.lookup(choice, "background") == BLUE
    assert style.lookup(choice, "foreground") == YELLOW
    assert style.lookup(choice, "background", ["selected"]) == INFO
    assert style.lookup("secondary.Outline.Toolbutton.TRadiobutton", "bordercolor") == SECONDARY


# card, (text, value, colour, width, disabled, cell grid padx/pady, cell weight, radio padx)
CARDS = [
    ("selected", "one hand", [
        ("👉 Right Hand", "one hand", "info", 16, False, (8,), (8,), 0, (8,)),
        ("👈 Left Hand (Soon)", "two hands", "secondary", 20, True, (8,), (8,), 0, (8,)),
    ]),
    ("selected1", "Webcam", [
        ("📱 Mobile Camera", "Mobile", "info", None, False, (5,), (0,), 1, (8,)),
        ("📷 Desktop Webcam", "Webcam", "info", None, False, (5,), (0,), 1, (8,)),
    ]),
    ("selected2", "Mouse", [
        ("🎯Presentation Control", "Mouse", "info", 24, False, (8,), (8,), 1, (8,)),
        ("🧠More Smart Controls (Soon)", "smart_controls", "secondary", 32, True, (8,), (8,), 1,
         (55, 8)),
    ]),
]


def test_cards_hold_their_choices(launcher):
    p = Parts(launcher)
    for card, (variable, initial, options) in zip(p.cards, CARDS):
        var = getattr(gestrix, variable)
        assert isinstance(var, tkinter.StringVar) and var.get() == initial
        radios = p.radios(card)
        for column, (radio, option) in enumerate(zip(radios, options)):
            text, value, colour, width, disabled, cell_padx, cell_pady, weight, radio_padx = option
            assert radio.winfo_class() == "TRadiobutton"
            assert (radio.cget("text"), str(radio.cget("value"))) == (text, value)
            assert str(radio.cget("variable")) == str(var)
            assert radio.cget("style") == f"{colour}.Outline.Toolbutton.TRadiobutton"
            assert str(radio.cget("width")) == ("" if width is None else str(width))
            assert radio.instate(["disabled"]) == disabled
            assert radio.instate(["selected"]) == (value == initial)
            info = radio.pack_info()
            assert (info["fill"], pad(radio, info["pady"]), pad(radio, info["padx"])) \
                == ("x", (8,), radio_padx)
            cell = radio.master
            grid = cell.grid_info()
            assert (int(grid["row"]), int(grid["column"]), grid["sticky"]) == (0, column, "ew")
            assert (pad(cell, grid["padx"]), pad(cell, grid["pady"])) == (cell_padx, cell_pady)
            assert cell.grid_columnconfigure(0)["weight"] == weight
            assert cell.cget("style") == "Card.TFrame"
            options_frame = cell.master
            assert [options_frame.grid_columnconfigure(c)["weight"] for c in (0, 1)] == [1, 1]


def test_choices_are_read_back(launcher, capsys):
    p = Parts(launcher)
    hand, camera, task = (p.radios(card) for card in p.cards)
    camera[0].invoke()
    assert gestrix.selected1.get() == "Mobile"
    assert camera[0].instate(["selected"]) and not camera[1].instate(["selected"])
    # The disabled options cannot be chosen.
    hand[1].invoke()
    task[1].invoke()
    assert (gestrix.selected.get(), gestrix.selected2.get()) == ("one hand", "Mouse")
    assert gestrix.get_selected_option() is None
    gestrix.get_selected_option1()
    gestrix.get_selected_option2()
    assert capsys.readouterr().out.splitlines() == [
        "Selected option (Hand): one hand",
        "Selected option (Camera): Mobile",
        "Selected option (Task): Mouse",
    ]
    camera[1].invoke()
    gestrix.get_selected_option1()
    assert capsys.readouterr().out == "Selected option (Camera): Webcam\n"


class Recorder:
    """Stands in for the controller: the keywords it was built with."""
    made = []

    def __init__(self, **keywords):
        self.keywords = keywords
        self.ran = False
        Recorder.made.append(self)

    def run(self):
        self.ran = True


@pytest.fixture
def recorder(monkeypatch):
    Recorder.made = []
    monkeypatch.setattr(gestrix, "HandGestureController", Recorder)
    return Recorder


@pytest.mark.parametrize("hand, camera, task, keywords", [
    (None, None, None, {"camera_id": 0, "preferred_hand": "Right", "root": None}),
    (None, "Mobile", None, {"camera_id": 1, "preferred_hand": "Right", "root": None}),
    ("two hands", "Mobile", None, {"camera_id": 1, "preferred_hand": "Left"}),
    ("two hands", "Webcam", None, {"camera_id": 0, "preferred_hand": "Left"}),
])
def test_launch_builds_the_controller_from_the_choices(launcher, recorder, capsys, hand, camera,
                                                       task, keywords):
    for name, value in (("selected", hand), ("selected1", camera), ("selected2", task)):
        if value is not None:
            getattr(gestrix, name).set(value)
    Parts(launcher).submit_button.invoke()
    (made,) = recorder.made
    assert made.keywords == keywords and made.ran
    assert capsys.readouterr().out.splitlines() == [
        f"Selected option (Hand): {hand or 'one hand'}",
        f"Selected option (Camera): {camera or 'Webcam'}",
        "Selected option (Task): Mouse",
    ]
    # Called by a host with its root: rows for the right hand pass it on.
    gestrix.execute_multiple_commands(launcher)
    if "root" in keywords:
        assert recorder.made[1].keywords["root"] is launcher
    # Each press builds a new controller.
    assert recorder.made[1] is not made


@pytest.mark.parametrize("name, value", [
    ("selected2", "smart_controls"),
    ("selected1", "Webcam "),
    ("selected1", "webcam"),
    ("selected", "One hand"),
])
def test_no_launch_setting_no_controller(launcher, recorder, capsys, name, value):
    reported = []
    launcher.report_callback_exception = lambda *exc: reported.append(exc[1])
    getattr(gestrix, name).set(value)
    button = Parts(launcher).submit_button
    button.invoke()
    # The error goes to the toolkit's report; the three lines came first.
    (error,) = reported
    assert isinstance(error, RuntimeError) and str(error).startswith("No controller was made")
    assert len(capsys.readouterr().out.splitlines()) == 3
    assert recorder.made == []
    # The window stays usable: the button is on again.
    assert not button.instate(["disabled"])
    with pytest.raises(RuntimeError, match="No controller was made"):
        gestrix.execute_multiple_commands()


def test_hover_switches_the_launch_buttons_style(launcher):
    button = Parts(launcher).submit_button
    assert button.cget("style") == "warning.TButton"
    for event, style in (("<Enter>", "Hover.TButton"), ("<Leave>", "Accent.TButton"),
                         ("<Enter>", "Hover.TButton"), ("<Leave>", "Accent.TButton")):
        button.event_generate(event)
        launcher.update()
        assert button.cget("style") == style


def test_help_link_opens_the_user_guide(launcher, monkeypatch):
    import webbrowser

    opened = []
    monkeypatch.setattr(webbrowser, "open", lambda url, *a, **k: opened.append(url) or True)
    label = Parts(launcher).status_label
    label.event_generate("<Button-1>")
    launcher.update()
    assert opened == [GUIDE_URL] and GUIDE_URL.startswith("https://")
    assert GUIDE_URL.endswith("/user_guide.html")

    # A browser service that fails: reported, nothing else happens.
    reported = []
    launcher.report_callback_exception = lambda *exc: reported.append(exc[1])

    def broken(url, *a, **k):
        raise webbrowser.Error("could not locate runnable browser")

    monkeypatch.setattr(webbrowser, "open", broken)
    label.event_generate("<Button-1>")
    launcher.update()
    assert len(reported) == 1 and isinstance(reported[0], webbrowser.Error)
    assert launcher.winfo_exists()


def test_without_the_logo_the_build_stops_after_the_header(host, tmp_path, monkeypatch):
    (tmp_path / "Logo1.png").unlink()
    with pytest.raises(tkinter.TclError):
        gestrix.create_labeled_inputs(host)
    host.update_idletasks()
    assert host.title() == "Corvanti AI Desktop" and host.cget("bg") == BLUE
    (container,) = [w for w in host.winfo_children() if w.winfo_class() == "TFrame"]
    (canvas,) = container.winfo_children()
    (scrollable,) = canvas.winfo_children()
    (header,) = scrollable.winfo_children()
    assert header.winfo_children() == []
    # Not centred: the geometry set in the first step stands.
    assert host.geometry().startswith("660x570+0+0") or host.winfo_x() == 0

    # A file that is not an image fails the same way.
    (tmp_path / "Logo1.png").write_text("not a picture")
    with pytest.raises(tkinter.TclError):
        gestrix.create_labeled_inputs(host)

    # A frozen bundle keeps the logo in its own folder.
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    write_logo(bundle, side=240)
    import sys
    monkeypatch.setattr(sys, "_MEIPASS", str(bundle), raising=False)
    other = tkinter.Toplevel(host)
    gestrix.create_labeled_inputs(other)
    other.update()
    assert Parts(other).logo_label.image.width() == 20


def test_a_second_build_replaces_the_choices(launcher, recorder, host):
    first = gestrix.selected1
    Parts(launcher).radios(Parts(launcher).cards[1])[0].invoke()
    assert first.get() == "Mobile"
    second_window = tkinter.Toplevel(host)
    gestrix.create_labeled_inputs(second_window)
    assert gestrix.selected1 is not first and gestrix.selected1.get() == "Webcam"
    # The first window's buttons stay bound to the variable they were built with.
    Parts(launcher).radios(Parts(launcher).cards[1])[1].invoke()
    assert first.get() == "Webcam"
    gestrix.selected1.set("Mobile")
    Parts(launcher).submit_button.invoke()
    assert recorder.made[-1].keywords["camera_id"] == 1


def test_modern_card_for_a_hosts_own_content(host):
    built = []
    card = gestrix.create_modern_card(host, 42, lambda frame: built.append(frame) or "ignored")
    also = gestrix.create_modern_card(host, "Extras", built.append, color="no-such-colour")
    label = card.winfo_children()[0]
    assert label.cget("text") == " 42 "
    assert built == [card.winfo_children()[2], also.winfo_children()[2]]
    # The colour changes nothing.
    assert [w.cget("style") for w in card.winfo_children()[1:]] == \
        [w.cget("style") for w in also.winfo_children()[1:]]
    info = card.pack_info()
    assert (info["fill"], info["expand"], pad(card, info["padx"]), pad(card, info["pady"])) == \
        ("x", 1, (10,), (10,))


def test_spare_widgets(launcher, capsys, monkeypatch):
    # A host adds a card of its own, in the launcher's look.
    host = tkinter.Toplevel(launcher)
    host.configure(bg=BLUE)
    host.geometry("480x300+0+0")
    card = gestrix.create_modern_card(host, "🎛 Extras", gestrix.create_camera_flip_options)
    gestrix.create_advanced_settings(card)
    host.update()

    def mode_labels():
        return [(w.cget("text"), str(w.cget("foreground")))
                for w in gestrix.swipe_mode_frame.winfo_children()]

    mode_1 = ("📱 Mode 1: Forward LTR ⬅️ / Back RTL ➡️", "#4ECDC4")
    mode_2 = ("📱 Mode 2: Forward RTL ➡️ / Back LTR ⬅️", "#FF6B6B")
    assert mode_labels() == [mode_1]
    assert gestrix.get_selected_flip() is False
    assert capsys.readouterr().out == "Camera flip: False\n"

    flip_frame = card.winfo_children()[2].winfo_children()[0]
    header, _ = flip_frame.winfo_children()
    flip_label, flip_switch = header.winfo_children()
    assert flip_label.cget("text") == "🔄 Flip Camera Horizontally"
    assert flip_switch.cget("style") == "info.Round.Toggle.Card.TCheckbutton"
    assert ttk.Style(host).lookup(flip_switch.cget("style"), "background") == BLUE
    flip_switch.invoke()
    assert mode_labels() == [mode_2]
    assert gestrix.get_selected_flip() is True
    flip_switch.invoke()
    assert mode_labels() == [mode_1]

    settings_frame = card.winfo_children()[-1]
    (area_frame,) = settings_frame.winfo_children()
    area_label, area_switch = area_frame.winfo_children()
    assert area_label.cget("text") == "🎯 Enable Precise Detection Area"
    assert gestrix.specify_area_var.get() is False
    area_switch.invoke()
    assert gestrix.specify_area_var.get() is True
    flip_switch.invoke()
    host.update()
    screenshot("launcher_spare_widgets")

    # Readers of the module's entries, which only a host sets.
    capsys.readouterr()
    monkeypatch.delattr(gestrix, "entries", raising=False)
    assert gestrix.get_input_values() == ""
    entry = ttk.Entry(host)
    entry.insert(0, "first")
    monkeypatch.setattr(gestrix, "entries", [entry, ttk.Entry(host)], raising=False)
    assert gestrix.get_input_values() == "first"
    monkeypatch.setattr(gestrix, "entries", [], raising=False)
    assert gestrix.get_input_values() == ""
    assert capsys.readouterr().out == "Input values: first\n"
    monkeypatch.setattr(gestrix, "entries", [object()], raising=False)
    with pytest.raises(AttributeError):
        gestrix.get_input_values()


# ---- a real engine run ------------------------------------------------------

def rail_of(root):
    rails = [w for w in root.winfo_children()
             if isinstance(w, tkinter.Toplevel) and w.title() == "Corvanti"]
    return rails[0] if rails else None


def hand_slot(root):
    rail = rail_of(root)
    if rail is None or not rail.winfo_exists():
        return None
    labels = [w for w in rail.winfo_children() if isinstance(w, tkinter.Label)]
    return labels[0].cget("text") if labels else None


def with_engine(test):
    for mark in needs_engine:
        test = mark(test)
    return test


@pytest.fixture(params=["default root", "second root"])
def any_launcher(request, tmp_path, monkeypatch):
    """The launcher in the default root, or in a second Tk root of the
    process: the engine's rail must go under the launcher's own root, or
    the engine's pump would not serve the launcher's window."""
    first = None
    if request.param == "second root":
        first = tkinter.Tk()
        first.withdraw()
    host = request.getfixturevalue("host")
    assert (tkinter._default_root is host) == (first is None)
    gestrix.create_labeled_inputs(host)
    host.update()
    yield host
    if first is not None:
        first.destroy()


@with_engine
def test_launch_runs_the_engine_until_the_rails_stop_button(any_launcher, tmp_path, monkeypatch,
                                                           caplog, capsys):
    launcher = any_launcher
    caplog.set_level("INFO")
    (tmp_path / "camera").mkdir()
    pattern = write_sequence(tmp_path / "camera", [(None, 0.5),
                                                   ("open_palm__hagrid_palm.jpg", 40)])
    monkeypatch.setenv("GESTRIX_CAMERA_0", pattern)
    p = Parts(launcher)
    seen = {}
    problems = []
    # Never hang: a run that is not stopped in time is interrupted.
    watchdog = threading.Timer(120, lambda: os.kill(os.getpid(), signal.SIGINT))
    watchdog.start()
    deadline = time.monotonic() + 90

    def step():
        # Runs in the engine's rail pump: the launcher's Tk events are served
        # there while Launch is running.
        try:
            if hand_slot(launcher) == "✋" and "hand" not in seen:
                seen["hand"] = True
                seen["button_off"] = p.submit_button.instate(["disabled"])
                screenshot("launcher_running")
                # Launch again while the engine runs: the disabled button does
                # nothing, and a host's direct call is refused.
                p.submit_button.invoke()
                seen["again"] = gestrix.execute_multiple_commands()
                threading.Thread(target=click_stop_button, daemon=True).start()
                return
            if time.monotonic() > deadline:
                problems.append("the rail never showed the right hand")
                threading.Thread(target=click_stop_button, daemon=True).start()
                return
        except Exception as e:  # reported after the run
            problems.append(repr(e))
            threading.Thread(target=click_stop_button, daemon=True).start()
            return
        launcher.after(50, step)

    launcher.after(50, step)
    try:
        p.submit_button.invoke()
    finally:
        watchdog.cancel()
    assert not problems, problems
    assert seen["button_off"] and seen["again"] is None
    assert not p.submit_button.instate(["disabled"])
    messages = [r.getMessage() for r in caplog.records]
    assert "Launch ignored: gesture control is already running" in messages
    assert sum(m.startswith("Activation gesture:") for m in messages) == 1
    assert "Stopping: rail stop button" in messages
    out = capsys.readouterr().out
    assert out.count("Selected option (Hand): one hand") == 1
    assert "Selected option (Camera): Webcam" in out
    # The rail went with its engine; the launcher window stays.
    launcher.update()
    assert rail_of(launcher) is None or not rail_of(launcher).winfo_exists()
    assert launcher.winfo_exists()


def test_center_window_keeps_the_size_and_may_go_negative(host):
    window = tkinter.Toplevel(host)
    sw, sh = window.winfo_screenwidth(), window.winfo_screenheight()
    for width, height in ((301, 201), (sw + 41, sh + 21)):
        window.geometry(f"{width}x{height}")
        gestrix.center_window(window)
        # Half the screen less half the window, each halved with floor division.
        x, y = sw // 2 - width // 2, sh // 2 - height // 2
        window.update_idletasks()
        assert window.wm_geometry() == f"{width}x{height}+{x}+{y}"
    assert x < 0 and y < 0  # written "+-20+-10", as Tk takes it


@with_engine
def test_closing_the_window_while_the_engine_runs_stops_it_first(launcher, tmp_path, monkeypatch,
                                                                 caplog):
    caplog.set_level("INFO")
    (tmp_path / "camera").mkdir()
    pattern = write_sequence(tmp_path / "camera", [("open_palm__hagrid_palm.jpg", 40)])
    monkeypatch.setenv("GESTRIX_CAMERA_0", pattern)
    button = Parts(launcher).submit_button
    closed = []
    watchdog = threading.Timer(120, lambda: os.kill(os.getpid(), signal.SIGINT))
    watchdog.start()
    deadline = time.monotonic() + 90

    def step():
        if hand_slot(launcher) == "✋" or time.monotonic() > deadline:
            # The window manager's close button, as the user presses it.
            x11().close(int(launcher.wm_frame(), 16))
            closed.append(True)
            return
        launcher.after(50, step)

    launcher.after(50, step)
    try:
        button.invoke()
    finally:
        watchdog.cancel()
    assert closed
    messages = [r.getMessage() for r in caplog.records]
    # The engine was stopped, not broken by its windows going away under it.
    assert "Stopping: rail stop button" in messages
    assert not [m for m in messages if m.startswith("Error: ")], messages
    # Then the window closed.
    with pytest.raises(tkinter.TclError):
        launcher.winfo_exists()


def test_a_camera_that_does_not_open_leaves_launch_usable(launcher, tmp_path, monkeypatch, caplog):
    import tkinter.messagebox

    caplog.set_level("INFO")
    shown = []
    monkeypatch.setattr(tkinter.messagebox, "showerror",
                        lambda title, text: shown.append(title))
    monkeypatch.setenv("GESTRIX_CAMERA_0", str(tmp_path / "missing" / "frame_%04d.png"))
    button = Parts(launcher).submit_button
    for press in (1, 2):
        button.invoke()
        # The controller's own error box, then run returned at once.
        assert shown == ["Camera Error"] * press
        assert not button.instate(["disabled"])
    messages = [r.getMessage() for r in caplog.records]
    assert messages.count("Not starting: the camera never opened.") == 2
    assert "Launch ignored: gesture control is already running" not in messages


def button_picture(button, name):
    """The button as it shows on the screen, saved under build/shots/."""
    button.update()
    time.sleep(0.3)
    button.update()
    shots = pathlib.Path(os.environ["GESTRIX_RESOURCES"]).parent / "shots"
    shots.mkdir(exist_ok=True)
    path = shots / f"{name}.png"
    subprocess.run(["import", "-window", "root", "-crop",
                    f"{button.winfo_width()}x{button.winfo_height()}"
                    f"+{button.winfo_rootx()}+{button.winfo_rooty()}", "+repage", str(path)],
                   check=True, timeout=30)
    return path


def pixels_differing(a, b):
    result = subprocess.run(["compare", "-metric", "AE", "-fuzz", "3%", str(a), str(b), "null:"],
                            capture_output=True, text=True, timeout=30)
    return int(float(result.stderr.split()[0]))


@with_engine
def test_after_its_engine_stops_the_launch_button_looks_as_before(launcher, tmp_path,
                                                                   monkeypatch):
    """Launch pressed with the pointer, the engine stopped with the rail's
    button: with the pointer away again, the button has the look it had
    before the launch (its accent fill), as it has after any visit of the
    pointer."""
    (tmp_path / "camera").mkdir()
    monkeypatch.setenv("GESTRIX_CAMERA_0", write_sequence(tmp_path / "camera", [(None, 40)]))
    button = Parts(launcher).submit_button
    park = ["xdotool", "mousemove", "0", "0"]
    subprocess.run(park, check=True, timeout=10)
    # The press gives the button the keyboard focus (a dotted ring): it has it
    # in every picture.
    button.focus_force()
    before = button_picture(button, "launch_button_before")

    # A visit of the pointer without a press leaves the look as it was.
    x = button.winfo_rootx() + button.winfo_width() // 2
    y = button.winfo_rooty() + button.winfo_height() // 2
    subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True, timeout=10)
    button_picture(button, "launch_button_hovered")
    subprocess.run(park, check=True, timeout=10)
    visited = button_picture(button, "launch_button_visited")
    assert pixels_differing(before, visited) == 0, (before, visited)

    seen = {}
    watchdog = threading.Timer(120, lambda: os.kill(os.getpid(), signal.SIGINT))
    watchdog.start()

    def step():
        rail = rail_of(launcher)
        if rail is not None and rail.winfo_exists() and rail.winfo_ismapped():
            seen["running"] = True
            # From this thread: the press waits in the X queue for the next
            # pump, and no other thread ever lets go of a Tk object.
            click_stop_button()
            return
        launcher.after(100, step)

    try:
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True,
                       timeout=10)
        launcher.after(100, step)
        # The press runs the engine inside this pump and returns once it stopped.
        deadline = time.monotonic() + 100
        while not seen.get("running") or (rail_of(launcher) is not None
                                          and rail_of(launcher).winfo_exists()):
            assert time.monotonic() < deadline, "the engine never ran and stopped"
            launcher.update()
            time.sleep(0.05)
    finally:
        watchdog.cancel()
    subprocess.run(park, check=True, timeout=10)
    after = button_picture(button, "launch_button_after_engine")
    assert not button.instate(["disabled"])
    assert pixels_differing(before, after) == 0, (before, after)
