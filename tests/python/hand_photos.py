"""Shared helpers of the handtrack test suites: fixture photos and MediaPipe's
reference answers on them (reference.json beside the photos)."""
import json
import os
from pathlib import Path

import numpy as np
from PIL import Image

FIXTURES = Path(os.environ.get("GESTRIX_FIXTURES",
                               Path(__file__).resolve().parent.parent / "fixtures" / "hands"))


def load_rgb(name):
    with Image.open(FIXTURES / name) as img:
        return np.asarray(img.convert("RGB"))


def reference(path="reference.json"):
    with open(FIXTURES / path) as f:
        return json.load(f)


def photo_pose(name):
    """Finger flags [thumb, index, middle, ring, pinky] the file name states,
    None for a finger the photo leaves unclear, or None for the whole photo."""
    poses = {
        # The thumb is bent, its tip hidden behind the index finger: unclear.
        "back_of_hand_open": [None, 1, 1, 1, 1],
        "fist": [0, 0, 0, 0, 0],
        "four_no_thumb": [0, 1, 1, 1, 1],
        "index_up": [0, 1, 0, 0, 0],
        # Thumb and index close into a ring: neither is up nor down.
        "ok_pinch": [None, None, 1, 1, 1],
        "open_palm": [1, 1, 1, 1, 1],
        "pinky_only": [0, 0, 0, 0, 1],
        "scene_four_no_thumb": [0, 1, 1, 1, 1],
        "thumb_up": [1, 0, 0, 0, 0],
        "two_hands_thumbs_up": [1, 0, 0, 0, 0],
        "victory": [0, 1, 1, 0, 0],
        # Two hands shaping a heart: fingers half bent, no pose to match.
        "two_hands_heart": None,
    }
    stem = name.split("__")[0]
    return poses.get(stem)


def pixel_distance(landmarks, ref_landmarks, width, height):
    """Mean distance in pixels between two lists of 21 (x, y) normalised points."""
    a = np.asarray(landmarks, dtype=np.float64)[:, :2] * (width, height)
    b = np.asarray(ref_landmarks, dtype=np.float64)[:, :2] * (width, height)
    return float(np.linalg.norm(a - b, axis=1).mean())


def match_hands(found, ref_hands, width, height):
    """Pairs each reference hand with the found hand nearest to it (by mean
    landmark distance): [(found_index, ref_index, distance_px)]."""
    pairs = []
    used = set()
    for r, ref in enumerate(ref_hands):
        best = None
        for f, hand in enumerate(found):
            if f in used:
                continue
            d = pixel_distance(hand, ref["landmarks"], width, height)
            if best is None or d < best[2]:
                best = (f, r, d)
        if best is not None:
            used.add(best[0])
            pairs.append(best)
    return pairs
