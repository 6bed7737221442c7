"""Loads the gesture engine and prints what it offers."""
import types

import gestrix


def section(title):
    print(f"\n{title}")
    print("-" * len(title))


def pose_text(pattern):
    return " ".join("-" if f is None else str(f) for f in pattern)


def gestures(title, table, default):
    section(title)
    for key, spec in table.items():
        mark = "*" if key == default else " "
        hold = f", hold {spec['hold']:.1f} s" if spec.get("hold") else ""
        gates = []
        if spec.get("facing"):
            gates.append(f"{spec['facing']} to the camera")
        if spec.get("still"):
            gates.append("hand still")
        gate_text = f" ({', '.join(gates)})" if gates else ""
        print(f" {mark} {key:<13} {spec['label']}")
        print(f"   {'':<13} {' → '.join(spec['steps'])}{hold}{gate_text}")


def main():
    print(f"gestrix loaded from {gestrix.__file__}")
    modules = [n for n, v in vars(gestrix).items()
               if isinstance(v, types.ModuleType) and not n.startswith("__")]
    print("outside modules:", ", ".join(modules))

    section("Poses (thumb index middle ring pinky; - = either)")
    for name, pattern in gestrix.POSES.items():
        print(f"   {name:<12} {pose_text(pattern)}")

    gestures("Activation gestures (* = default)", gestrix.ACTIVATION_GESTURES,
             gestrix.DEFAULT_ACTIVATION)
    gestures("Deactivation gestures (* = default)", gestrix.DEACTIVATION_GESTURES,
             gestrix.DEFAULT_DEACTIVATION)

    section("Control modes (* = default)")
    for key, mode in gestrix.CONTROL_MODES.items():
        on = [f for f in ("zoom", "pan", "swipe", "scroll") if mode[f]]
        mark = "*" if key == gestrix.DEFAULT_MODE else " "
        print(f" {mark} {key:<10} {mode['label']:<13} {', '.join(on)}")

    section("Swipe targets and tuning (* = default)")
    for key, target in gestrix.SWIPE_TARGETS.items():
        t = gestrix.SWIPE_TUNING[key]
        mark = "*" if key == gestrix.DEFAULT_SWIPE_TARGET else " "
        print(f" {mark} {key:<8} {target['label']:<15} prev {target['prev']} {target['prev_emoji']}"
              f"  next {target['next']} {target['next_emoji']}  spans {t['spans']},"
              f" floor {t['floor']}, cooldown {t['cooldown']} s")

    section("Swipe axes (* = default)")
    for key, axis in gestrix.SWIPE_AXES.items():
        mark = "*" if key == gestrix.DEFAULT_SWIPE_AXIS else " "
        print(f" {mark} {key:<11} {axis['label']:<10} {axis['hint']}")

    section("Sensitivity dials (" + ", ".join(gestrix.SENSITIVITY_FEATURES) + ")")
    for level, label in gestrix.SENSITIVITY_LABELS.items():
        print(f"   {level} {label:<8} factor {gestrix.sensitivity_factor(level):.3f}")

    section(f"Zoom methods ({len(gestrix.ZOOM_METHODS)} applications,"
            f" default {gestrix.DEFAULT_ZOOM_METHOD})")
    for method in ("scroll", "keys"):
        apps = [a for a, m in gestrix.ZOOM_METHODS.items() if m == method]
        print(f"   {method}: {', '.join(apps)}")
    path = gestrix.ZOOM_METHOD_OVERRIDES
    print(f"   overrides: {path} ({'present' if path.exists() else 'none'})")

    section("Classes")
    for name in ("StillnessTracker", "GestureSequence", "HandGestureController"):
        cls = getattr(gestrix, name, None)
        print(f"   {name:<22} {'ready' if cls else 'not built yet'}")


if __name__ == "__main__":
    main()
