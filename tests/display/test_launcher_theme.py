"""The themed-widget layer over tkinter.ttk that the launcher window draws
with: its theme, the colour styles, outline toolbuttons and round toggles it
makes from bootstyle words, and its fallback to the plain style for anything
it does not know (never a TclError)."""

import tkinter
from tkinter import ttk

import pytest

import feedback_support  # noqa: F401  (puts the test-only modules on the path)
import themed_host

INFO, WARNING, SECONDARY = "#9954bb", "#ff7518", "#373a3c"


@pytest.fixture
def root():
    r = tkinter.Tk()
    r.withdraw()
    themed_host.use_theme(r)
    yield r
    r.destroy()


def test_theme_is_created_once_per_interpreter_and_put_in_use(root):
    style = ttk.Style(root)
    assert style.theme_use() == "cosmo"
    assert list(style.theme_names()).count("cosmo") == 1
    # Asked again (a second launcher in the same root): the same theme.
    themed_host.use_theme(root)
    assert list(style.theme_names()).count("cosmo") == 1
    assert style.lookup("TButton", "background") == "#2780e3"
    # Another Tk interpreter gets a theme of its own.
    other = tkinter.Tk()
    try:
        other.withdraw()
        themed_host.use_theme(other)
        assert ttk.Style(other).theme_use() == "cosmo"
    finally:
        other.destroy()
    # A theme that does not exist is the toolkit's own error, as with ttk.
    with pytest.raises(tkinter.TclError):
        themed_host.use_theme(root, "no-such-theme")


@pytest.mark.parametrize("kind, bootstyle, base, expected", [
    ("Button", "warning", "", "warning.TButton"),
    ("Button", "info-outline", "", "info.Outline.TButton"),
    ("Separator", "info", "", "info.Horizontal.TSeparator"),
    ("Radiobutton", "info-outline-toolbutton", "TRadiobutton",
     "info.Outline.Toolbutton.TRadiobutton"),
    ("Radiobutton", "success-toolbutton", "", "success.Toolbutton.TRadiobutton"),
    ("Checkbutton", "info-round-toggle", "", "info.Round.Toggle.TCheckbutton"),
    ("Checkbutton", "info-round-toggle", "Card.TCheckbutton", "info.Round.Toggle.Card.TCheckbutton"),
    ("Label", "danger", "", "danger.TLabel"),
    # Unknown words, variants a kind lacks, unknown base styles: the plain one.
    ("Button", "purple", "", "TButton"),
    ("Button", "info-round-toggle", "", "TButton"),
    ("Radiobutton", "Info-Outline-Toolbutton", "", "TRadiobutton"),
    ("Radiobutton", "info-outline-toolbutton", "No.Such.Style", "info.Outline.Toolbutton.TRadiobutton"),
    ("Checkbutton", "", "Nonsense", "TCheckbutton"),
    ("Radiobutton", "", "Hover.TRadiobutton", "Hover.TRadiobutton"),
])
def test_bootstyles_name_their_styles_and_unknown_ones_fall_back(root, kind, bootstyle, base,
                                                                  expected):
    assert themed_host.themed_style(root, kind, bootstyle, base) == expected
    widget = themed_host.themed_widget(kind, root, bootstyle, **({"style": base} if base else {}))
    assert widget.cget("style") == expected
    # The style draws: the widget maps and lays out without a Tk error.
    widget.pack()
    root.update_idletasks()
    widget.destroy()


def test_a_widget_given_neither_keeps_ttks_default(root):
    label = themed_host.themed_widget("Label", root, text="plain")
    assert label.cget("style") == ""
    vertical = themed_host.themed_widget("Separator", root, "info", orient="vertical")
    assert vertical.cget("style") == "info.Vertical.TSeparator"


def test_colour_styles_and_their_states(root):
    style = ttk.Style(root)
    name = themed_host.themed_style(root, "Button", "warning")
    assert style.lookup(name, "background") == WARNING
    assert style.lookup(name, "foreground") == "#ffffff"
    assert style.lookup(name, "background", ["active"]) != WARNING  # a darker shade
    assert style.lookup(name, "background", ["disabled"]) == "#e9ecef"
    sep = themed_host.themed_style(root, "Separator", "info")
    assert style.lookup(sep, "background") == INFO


def test_outline_toolbuttons_fill_when_selected_and_keep_the_base_styles_colours(root):
    style = ttk.Style(root)
    # A host's colours on the base style show through the outline button.
    style.configure("TRadiobutton", background="#1b78a7", foreground="#ffbd39")
    name = themed_host.themed_style(root, "Radiobutton", "info-outline-toolbutton", "TRadiobutton")
    assert style.layout(name) == style.layout("Toolbutton")  # no indicator: a push button
    assert style.lookup(name, "bordercolor") == INFO
    assert style.lookup(name, "background") == "#1b78a7"
    assert style.lookup(name, "foreground") == "#ffbd39"
    assert style.lookup(name, "background", ["selected"]) == INFO
    assert style.lookup(name, "foreground", ["selected"]) == "#ffffff"
    assert style.lookup(name, "background", ["active"]) == INFO
    assert style.lookup(name, "foreground", ["disabled"]) == "#adb5bd"
    # Disabled and selected: not filled.
    assert style.lookup(name, "background", ["disabled", "selected"]) == "#1b78a7"

    secondary = themed_host.themed_style(root, "Radiobutton", "secondary-outline-toolbutton",
                                         "TRadiobutton")
    assert style.lookup(secondary, "bordercolor") == SECONDARY

    filled = themed_host.themed_style(root, "Checkbutton", "danger-toolbutton")
    assert style.lookup(filled, "background") == "#ff0039"
    assert style.layout(filled) == style.layout("Toolbutton")


def test_round_toggle_draws_a_switch_for_each_state(root):
    style = ttk.Style(root)
    name = themed_host.themed_style(root, "Checkbutton", "info-round-toggle")
    layout = repr(style.layout(name))
    assert "info.Round.Toggle.indicator" in layout and "Checkbutton.label" in layout
    assert "info.Round.Toggle.indicator" in style.element_names()
    # Its pictures (off, on, disabled) are images of this interpreter.
    assert len(root.tk.splitlist(root.tk.call("image", "names"))) >= 3
    var = tkinter.BooleanVar(root, False)
    toggle = themed_host.themed_widget("Checkbutton", root, "info-round-toggle", variable=var)
    toggle.pack()
    root.update_idletasks()
    assert toggle.winfo_reqwidth() >= 34 and toggle.winfo_reqheight() >= 18
    toggle.invoke()
    assert var.get() is True and toggle.instate(["selected"])
    # A second switch of the same colour reuses the element (a second
    # create would be a Tk error).
    again = themed_host.themed_widget("Checkbutton", root, "info-round-toggle")
    assert again.cget("style") == name


def test_styles_are_made_again_in_another_theme(root):
    style = ttk.Style(root)
    themed_host.themed_style(root, "Button", "warning")
    style.theme_use("clam")
    # Styles live per theme: in clam the layer makes it afresh.
    name = themed_host.themed_style(root, "Button", "warning")
    assert style.lookup(name, "background") == WARNING
    toggle = themed_host.themed_style(root, "Checkbutton", "success-round-toggle")
    assert "success.Round.Toggle.indicator" in repr(style.layout(toggle))


def test_accent_and_hover_buttons_keep_their_fill_over_a_hosts_button_colours(root):
    style = ttk.Style(root)
    # A host's plain buttons take its own colours...
    style.configure("TButton", background="#1b78a7", foreground="#ffbd39")
    style.map("TButton", background=[("active", "#1b78a7"), ("pressed", "#1b78a7")])
    # ...the theme's accent button and its look under the pointer stay filled.
    assert style.lookup("Accent.TButton", "background") == WARNING
    assert style.lookup("Accent.TButton", "foreground") == "#ffffff"
    assert style.lookup("Accent.TButton", "background", ["active"]) == WARNING
    hover = style.lookup("Hover.TButton", "background")
    assert hover not in (WARNING, "#1b78a7")
    assert style.lookup("Hover.TButton", "background", ["active"]) == hover
    assert style.lookup("Accent.TButton", "background", ["disabled"]) == "#e9ecef"
