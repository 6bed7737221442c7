"""The handtrack module's Python interface: MediaPipe Hands' shape, input checks."""
import gc
import threading
import weakref

import numpy as np
import pytest

import handtrack
from hand_photos import load_rgb


@pytest.fixture(scope="module")
def hands():
    h = handtrack.Hands(static_image_mode=True, model_complexity=0)
    yield h
    h.close()


@pytest.fixture(scope="module")
def palm():
    return load_rgb("open_palm__hagrid_palm.jpg")


def test_hand_landmark_names_and_indices():
    names = [m.name for m in handtrack.HandLandmark]
    assert len(names) == 21
    assert handtrack.HandLandmark.WRIST == 0
    assert handtrack.HandLandmark.THUMB_MCP == 2
    assert handtrack.HandLandmark.THUMB_TIP == 4
    assert handtrack.HandLandmark.INDEX_FINGER_MCP == 5
    assert handtrack.HandLandmark.INDEX_FINGER_PIP == 6
    assert handtrack.HandLandmark.INDEX_FINGER_TIP == 8
    assert handtrack.HandLandmark.MIDDLE_FINGER_MCP == 9
    assert handtrack.HandLandmark.RING_FINGER_TIP == 16
    assert handtrack.HandLandmark.PINKY_MCP == 17
    assert handtrack.HandLandmark.PINKY_TIP == 20
    assert handtrack.HandLandmark(12).name == "MIDDLE_FINGER_TIP"


def test_result_has_mediapipes_shape(hands, palm):
    result = hands.process(palm)
    assert len(result.multi_hand_landmarks) == 1
    assert len(result.multi_handedness) == 1
    points = result.multi_hand_landmarks[0].landmark
    assert len(points) == 21
    wrist = points[handtrack.HandLandmark.WRIST]
    assert all(isinstance(v, float) for v in (wrist.x, wrist.y, wrist.z))
    assert 0.0 < wrist.x < 1.0 and 0.0 < wrist.y < 1.0
    world = result.multi_hand_world_landmarks[0].landmark
    assert len(world) == 21
    # Metres: the wrist lies a few centimetres from the hand's centre.
    assert 0.01 < abs(world[0].y) < 0.2
    top = result.multi_handedness[0].classification[0]
    assert top.label in ("Left", "Right")
    assert 0.5 <= top.score <= 1.0


def test_no_hand_gives_none_not_empty_lists(hands):
    result = hands.process(np.full((240, 320, 3), 127, np.uint8))
    assert result.multi_hand_landmarks is None
    assert result.multi_handedness is None
    assert result.multi_hand_world_landmarks is None


def test_defaults_and_keywords_as_mediapipe():
    h = handtrack.Hands()
    h.close()
    h = handtrack.Hands(False, 1, 0, 0.5, 0.7)
    h.close()
    with handtrack.Hands(max_num_hands=2, min_detection_confidence=0.7,
                         min_tracking_confidence=0.5, static_image_mode=False) as h:
        assert h.process(np.zeros((48, 64, 3), np.uint8)).multi_hand_landmarks is None


@pytest.mark.parametrize("kwargs", [
    {"max_num_hands": 0},
    {"model_complexity": 2},
    {"min_detection_confidence": 1.5},
    {"min_tracking_confidence": -0.2},
])
def test_options_out_of_range_are_value_errors(kwargs):
    with pytest.raises(ValueError):
        handtrack.Hands(**kwargs)


@pytest.mark.parametrize("image, error, words", [
    (np.zeros((40, 40), np.uint8), ValueError, "height x width x 3"),
    (np.zeros((40, 40, 4), np.uint8), ValueError, "height x width x 3"),
    (np.zeros((40, 40, 1), np.uint8), ValueError, "height x width x 3"),
    (np.zeros((40, 40, 3, 1), np.uint8), ValueError, "height x width x 3"),
    (np.zeros((0, 40, 3), np.uint8), ValueError, "empty"),
    (np.zeros((40, 0, 3), np.uint8), ValueError, "empty"),
    (np.zeros((40, 40, 3), np.float32), TypeError, "uint8"),
    (np.zeros((40, 40, 3), np.int64), TypeError, "uint8"),
    ([[[0, 0, 0]]], TypeError, "numpy array"),
    (None, TypeError, "numpy array"),
])
def test_bad_images_raise_clear_errors(hands, image, error, words):
    with pytest.raises(error, match=words):
        hands.process(image)


def test_views_of_an_image_are_read_correctly(hands, palm):
    # A mirrored view has a negative stride; a crop has long rows.
    expected = hands.process(np.ascontiguousarray(palm[:, ::-1]))
    got = hands.process(palm[:, ::-1])
    assert got.multi_hand_landmarks[0].landmark[8].x == pytest.approx(
        expected.multi_hand_landmarks[0].landmark[8].x, abs=1e-6)
    padded = np.zeros((palm.shape[0] + 20, palm.shape[1] + 30, 3), np.uint8)
    padded[10:-10, 15:-15] = palm
    view = padded[10:-10, 15:-15]
    assert not view.flags.c_contiguous
    a = hands.process(view).multi_hand_landmarks[0].landmark[0]
    b = hands.process(palm).multi_hand_landmarks[0].landmark[0]
    assert (a.x, a.y) == pytest.approx((b.x, b.y), abs=1e-6)


def test_mirroring_swaps_the_label(hands, palm):
    plain = hands.process(palm).multi_handedness[0].classification[0]
    mirrored = hands.process(palm[:, ::-1]).multi_handedness[0].classification[0]
    assert {plain.label, mirrored.label} == {"Left", "Right"}


def test_close_then_process_fails_clearly(palm):
    h = handtrack.Hands(model_complexity=0)
    h.close()
    h.close()  # twice is fine
    with pytest.raises(ValueError, match="closed"):
        h.process(palm)


def test_dropped_without_close_frees_itself_and_its_results_stay(palm):
    refs, results = [], []
    for _ in range(3):
        h = handtrack.Hands(model_complexity=0)
        results.append(h.process(palm))
        refs.append(weakref.ref(h))
        del h
    gc.collect()
    # Nothing keeps a dropped tracker (and its models) alive, not even the
    # results it gave, which stay readable after it is gone.
    assert [r() for r in refs] == [None] * 3
    wrists = [r.multi_hand_landmarks[0].landmark[0] for r in results]
    assert all(0.0 < w.x < 1.0 and 0.0 < w.y < 1.0 for w in wrists)
    assert wrists[0].x == wrists[2].x and wrists[0].y == wrists[2].y


def test_other_threads_run_while_a_frame_is_processed(palm):
    # Inference runs without the GIL: two trackers on two threads both finish
    # and find the hand.
    results = []

    def work():
        h = handtrack.Hands(static_image_mode=True, model_complexity=0)
        for _ in range(3):
            results.append(h.process(palm).multi_hand_landmarks is not None)

    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 6


def test_missing_models_raise_model_error(tmp_path, monkeypatch):
    monkeypatch.setenv("GESTRIX_MODELS_DIR", str(tmp_path))
    with pytest.raises(handtrack.ModelError):
        handtrack.Hands()
    (tmp_path / "palm_detection_full.tflite").write_bytes(b"TFL3 not a model")
    (tmp_path / "hand_landmark_full.tflite").write_bytes(b"\x00" * 10)
    with pytest.raises(RuntimeError):
        handtrack.Hands()
