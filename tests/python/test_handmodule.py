"""handmodule: the hand detector the engine calls on each mirrored BGR frame."""
import os

import numpy as np
import pytest

import handmodule
from hand_photos import load_rgb, photo_pose, reference

REF = reference()


def bgr(name):
    return np.ascontiguousarray(load_rgb(name)[:, :, ::-1])


@pytest.fixture(scope="module", params=[0, 1], ids=["lite", "full"])
def detector(request):
    # Unrelated photos: each is searched afresh, not followed from the last.
    return handmodule.HandDetector(detectionCon=0.5, minTrackCon=0.5, maxHands=1,
                                   modelComplexity=request.param, staticMode=True)


def test_constructor_as_the_engine_calls_it():
    handmodule.HandDetector(detectionCon=0.8, minTrackCon=0.7, maxHands=1)
    handmodule.HandDetector()
    with pytest.raises(ValueError):
        handmodule.HandDetector(detectionCon=2.0)


def test_find_hands_gives_records_in_pixels(detector):
    img = bgr("victory__hagrid_peace.jpg")
    before = img.copy()
    out = detector.findHands(img)
    assert len(out) == 2
    hands, image = out
    assert image is img and np.array_equal(img, before)  # not drawn on by default
    assert len(hands) == 1
    hand = hands[0]
    assert len(hand["lmList"]) == 21
    assert all(len(p) == 3 and all(isinstance(v, int) for v in p) for p in hand["lmList"])
    cx, cy = hand["center"]
    x, y, w, h = hand["bbox"]
    assert (cx, cy) == (x + w // 2, y + h // 2)
    assert 0 <= x and x + w <= img.shape[1] and 0 <= y and y + h <= img.shape[0]
    # The same hand as the landmark model sees it: centre near the landmarks' mean.
    ref = REF["images"]["victory__hagrid_peace.jpg"]["legacy_complexity1"]["hands"][0]
    mean = np.mean(ref["landmarks"], axis=0)[:2] * img.shape[1::-1]
    assert abs(cx - mean[0]) < 0.15 * img.shape[1] and abs(cy - mean[1]) < 0.15 * img.shape[0]
    assert hand["type"] == "Right"


def test_find_hands_without_a_hand(detector):
    hands, _ = detector.findHands(bgr("negative_cup__mps_cup.jpg"))
    assert hands == []


def test_find_hands_can_draw():
    d = handmodule.HandDetector()
    img = bgr("open_palm__hagrid_palm.jpg")
    before = img.copy()
    hands, drawn = d.findHands(img, draw=True)
    assert drawn is img and not np.array_equal(img, before)
    view = before[:, ::-1]  # not contiguous: drawn on a copy that is returned
    hands, drawn = d.findHands(view, draw=True)
    assert drawn is not view and drawn.shape == view.shape
    assert np.array_equal(view, before[:, ::-1])


@pytest.mark.parametrize("image, error", [
    (np.zeros((40, 40, 4), np.uint8), ValueError),
    (np.zeros((40, 40), np.uint8), ValueError),
    (np.zeros((0, 0, 3), np.uint8), ValueError),
    (np.zeros((40, 40, 3), np.float64), TypeError),
    ("frame", TypeError),
])
def test_find_hands_rejects_bad_frames(image, error):
    with pytest.raises(error):
        handmodule.HandDetector().findHands(image)


def test_fingers_up_gives_five_results_the_fifth_the_flags(detector):
    hands, _ = detector.findHands(bgr("index_up__hagrid_one.jpg"))
    out = detector.fingersUp(hands[0])
    assert len(out) == 5
    count, names, hand_type, score, fingers = out
    assert fingers == [0, 1, 0, 0, 0]
    assert count == 1 and names == ["index"]
    assert hand_type == hands[0]["type"] and score == hands[0]["score"]


@pytest.mark.parametrize("hand, error", [
    ({}, KeyError),
    ({"lmList": [[0, 0, 0]] * 20}, ValueError),
    ({"lmList": [[0]] * 21}, ValueError),
    ({"lmList": [["a", "b"]] * 21}, ValueError),
    ({"lmList": None}, ValueError),
])
def test_fingers_up_rejects_bad_records(hand, error):
    with pytest.raises(error):
        handmodule.HandDetector().fingersUp(hand)


PHOTO_NAMES = sorted(n for n in REF["images"] if photo_pose(n) is not None)


@pytest.mark.parametrize("name", PHOTO_NAMES)
def test_finger_flags_match_the_photos_pose(detector, name):
    hands, _ = detector.findHands(bgr(name))
    assert len(hands) == 1, name
    fingers = detector.fingersUp(hands[0])[4]
    wanted = photo_pose(name)
    got = [f if w is not None else None for f, w in zip(fingers, wanted)]
    assert got == wanted, f"{name}: {fingers}"


def test_finger_flags_of_the_users_right_hand_in_a_mirrored_frame(detector):
    # The photo shows a left hand's palm unmirrored, which is how a mirrored
    # camera shows the user's right hand palm-on: "Right", thumb judged folded.
    hands, _ = detector.findHands(bgr("four_no_thumb__hagrid_four.jpg"))
    assert hands[0]["type"] == "Right"
    assert detector.fingersUp(hands[0])[4] == [0, 1, 1, 1, 1]
    # Thumb out on an open hand, whichever way it is turned.
    img = bgr("open_palm__hagrid_palm.jpg")
    for turned in (img, np.ascontiguousarray(np.rot90(img)), np.ascontiguousarray(img[::-1])):
        d = handmodule.HandDetector()
        hands, _ = d.findHands(turned)
        assert d.fingersUp(hands[0])[4] == [1, 1, 1, 1, 1]


def test_missing_models_raise_model_error(tmp_path, monkeypatch):
    monkeypatch.setenv("GESTRIX_MODELS_DIR", str(tmp_path))
    with pytest.raises(handmodule.ModelError, match="palm_detection_lite"):
        handmodule.HandDetector()


def test_a_model_path_that_is_a_fifo_is_refused_at_once(tmp_path, monkeypatch):
    # Opening a FIFO for reading would wait for a writer for ever.
    for model in ("palm_detection_lite", "palm_detection_full", "hand_landmark_lite",
                  "hand_landmark_full"):
        os.mkfifo(tmp_path / f"{model}.tflite")
    monkeypatch.setenv("GESTRIX_MODELS_DIR", str(tmp_path))
    with pytest.raises(handmodule.ModelError, match=r"palm_detection_lite\.tflite' is not a regular file"):
        handmodule.HandDetector()
