"""Loading gestrix: namespace, log set-up, guards, and a failed load."""
import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, env=None, cwd=None):
    full_env = dict(os.environ)
    # Absolute, so a child started in another folder still finds the module.
    full_env["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(p) for p in full_env.get("PYTHONPATH", "").split(os.pathsep) if p)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=60,
    )


def ok(result):
    assert result.returncode == 0, result.stderr
    return result


NAMESPACE_ORDER = [
    "np", "time", "threading", "Queue", "deque", "Image", "ImageTk", "tk", "Path",
    "messagebox", "logging", "math", "json", "Canvas", "ttk",
    "POSES", "ACTIVATION_GESTURES", "DEACTIVATION_GESTURES", "DEFAULT_ACTIVATION",
    "DEFAULT_DEACTIVATION", "CONTROL_MODES", "DEFAULT_MODE", "SWIPE_TARGETS",
    "DEFAULT_SWIPE_TARGET", "SWIPE_AXES", "DEFAULT_SWIPE_AXIS", "SENSITIVITY_MIN",
    "SENSITIVITY_MAX", "DEFAULT_SENSITIVITY", "SENSITIVITY_STEP", "SENSITIVITY_LABELS",
    "SENSITIVITY_FEATURES", "clamp_sensitivity", "sensitivity_factor", "shrink",
    "ZOOM_METHODS", "DEFAULT_ZOOM_METHOD", "ZOOM_METHOD_OVERRIDES", "frontmost_bundle_id",
    "zoom_method_for", "SWIPE_TUNING", "PALM_NORMAL_SIGN", "pose_matches", "palm_facing",
    "StillnessTracker", "GestureSequence", "HandGestureController",
    # The launcher window's functions.
    "create_camera_flip_options", "update_swipe_mode_display", "get_selected_flip",
    "center_window", "get_input_values", "get_selected_option", "get_selected_option1",
    "get_selected_option2", "execute_multiple_commands", "create_modern_card",
    "create_hand_options", "create_camera_options", "create_task_options",
    "create_advanced_settings", "create_labeled_inputs",
]


def test_namespace_in_load_order():
    import gestrix

    names = [n for n in vars(gestrix) if n in NAMESPACE_ORDER]
    assert names == NAMESPACE_ORDER
    assert gestrix.__doc__ is None
    import json, math, pathlib, queue, collections, tkinter, time
    assert gestrix.json is json and gestrix.math is math and gestrix.time is time
    assert gestrix.Path is pathlib.Path and gestrix.Queue is queue.Queue
    assert gestrix.deque is collections.deque and gestrix.tk is tkinter


def test_log_is_configured_once_at_info_on_stderr():
    result = ok(run_python("""
        import logging, gestrix, importlib
        again = importlib.import_module("gestrix")
        assert again is gestrix
        assert len(logging.getLogger().handlers) == 1
        assert logging.getLogger().level == logging.INFO
        seq = gestrix.GestureSequence(gestrix.ACTIVATION_GESTURES["classic"], "activation")
        seq.update([1, 0, 0, 0, 0], None)
        logging.debug("not written")
        print("out")
    """))
    assert result.stderr.splitlines() == ["INFO: activation: step 1/3 (thumb_only)"]
    assert result.stdout == "out\n"


def test_host_log_setup_is_kept():
    result = ok(run_python("""
        import logging, sys
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="host %(message)s")
        import gestrix
        assert len(logging.getLogger().handlers) == 1
        gestrix.GestureSequence({"steps": ["fist"]}, "g").update([0, 0, 0, 0, 0], None)
    """))
    assert result.stdout.splitlines() == ["host g: hold started", "host g: completed"]
    assert result.stderr == ""


def test_failed_load_leaves_no_module_and_can_be_retried():
    result = ok(run_python("""
        import sys, traceback
        sys.modules["json"] = None  # an outside module that fails to load
        try:
            import gestrix
        except ImportError as e:
            trace = "".join(traceback.format_exception(e))
        else:
            raise SystemExit("loaded without json")
        assert "gestrix" not in sys.modules
        assert "<gestrix module initialisation>" in trace, trace
        del sys.modules["json"]
        import gestrix, json
        assert gestrix.json is json
        assert gestrix.GestureSequence(gestrix.DEACTIVATION_GESTURES["back_of_hand"]).label
        print("retried")
    """))
    assert result.stdout == "retried\n"


def test_second_module_object_is_refused():
    result = ok(run_python("""
        import importlib, sys
        import gestrix
        assert importlib.reload(gestrix) is gestrix  # the loaded module stays as it is
        del sys.modules["gestrix"]
        try:
            import gestrix as second
        except RuntimeError as e:
            print(e)
    """))
    assert result.stdout == (
        "Module 'gestrix' has already been imported. Re-initialisation is not supported.\n"
    )


def test_second_interpreter_is_refused():
    result = ok(run_python("""
        import _xxsubinterpreters as interpreters
        import gestrix
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import gestrix")
        except interpreters.RunFailedError as e:
            print(e)
        interpreters.destroy(interp)
    """))
    assert "ImportError" in result.stdout
    assert ("Interpreter change detected - this module can only be loaded into one "
            "interpreter per process.") in result.stdout


def test_load_touches_no_file_window_or_thread(tmp_path):
    home = tmp_path / "home"
    work = tmp_path / "work"
    home.mkdir()
    work.mkdir()
    result = ok(run_python("""
        import os, threading
        tasks = len(os.listdir("/proc/self/task"))
        import gestrix, tkinter
        assert len(os.listdir("/proc/self/task")) == tasks
        assert threading.active_count() == 1
        assert tkinter._default_root is None
        os.environ["HOME"] = "/elsewhere"
        print(gestrix.ZOOM_METHOD_OVERRIDES)
    """, env={"HOME": str(home), "PYTHONDONTWRITEBYTECODE": "1"}, cwd=work))
    assert result.stdout == f"{home}/.corvanti_zoom_apps.json\n"
    assert list(home.iterdir()) == [] and list(work.iterdir()) == []


def test_launcher_names_exist_only_once_a_window_is_built():
    # No window here: the choice variables and frames are not bound at load,
    # and the readers fail as an unbound global does, before printing.
    result = ok(run_python("""
        import gestrix
        for name in ("selected", "selected1", "selected2", "flip_camera_var",
                     "swipe_mode_frame", "specify_area_var", "entries"):
            assert not hasattr(gestrix, name), name
        for call in (gestrix.get_selected_option, gestrix.get_selected_option1,
                     gestrix.get_selected_option2, gestrix.execute_multiple_commands,
                     gestrix.update_swipe_mode_display, gestrix.get_selected_flip):
            try:
                call()
            except NameError as e:
                print("NameError:", e)
            else:
                raise AssertionError(call)
        print(repr(gestrix.get_input_values()))
    """, env={"DISPLAY": ""}))
    assert result.stdout.splitlines() == [
        "NameError: name 'selected' is not defined",
        "NameError: name 'selected1' is not defined",
        "NameError: name 'selected2' is not defined",
        "NameError: name 'selected' is not defined",
        "NameError: name 'swipe_mode_frame' is not defined",
        "NameError: name 'flip_camera_var' is not defined",
        "''",
    ]
