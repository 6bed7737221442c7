"""handtrack on real photos against MediaPipe's own answers (reference.json):
same hands, same sides, same landmarks within 1 % of the image; nothing on
photos without hands; tracking through a video with as few palm searches as
MediaPipe's graph makes."""
import numpy as np
import pytest

import handtrack
from hand_photos import load_rgb, match_hands, reference

REF = reference()
PHOTOS = sorted(REF["images"])
RUNS = {0: "legacy_complexity0", 1: "legacy_complexity1"}
# Same models, same pipeline: landmarks may differ only by resampling and
# arithmetic, far below this share of the image's larger side.
MAX_MEAN_DISTANCE = 0.01
# Over all photos together they agree far more closely: a systematic error
# (a crop off by a pixel, a skewed transform) lifts every photo at once while
# each may stay under the bound above.
MAX_OVERALL_DISTANCE = 0.003


@pytest.fixture(scope="module", params=[0, 1], ids=["lite", "full"])
def static_hands(request):
    with handtrack.Hands(static_image_mode=True, max_num_hands=2,
                         model_complexity=request.param) as h:
        yield request.param, h


def found_hands(result, world=False):
    if result.multi_hand_landmarks is None:
        return ([], [], []) if world else ([], [])
    points = [[(p.x, p.y, p.z) for p in hand.landmark] for hand in result.multi_hand_landmarks]
    labels = [h.classification[0] for h in result.multi_handedness]
    if not world:
        return points, labels
    metres = [[(p.x, p.y, p.z) for p in hand.landmark]
              for hand in result.multi_hand_world_landmarks]
    return points, labels, metres


@pytest.mark.parametrize("name", PHOTOS)
def test_photo_matches_mediapipe(static_hands, name):
    complexity, hands = static_hands
    entry = REF["images"][name]
    ref = entry[RUNS[complexity]]
    width, height = entry["width"], entry["height"]
    image = load_rgb(name)
    assert image.shape[:2] == (height, width)

    points, labels, metres = found_hands(hands.process(image), world=True)
    assert len(points) == ref["num_hands"], name
    limit = MAX_MEAN_DISTANCE * max(width, height)
    for f, r, distance in match_hands(points, ref["hands"], width, height):
        assert labels[f].label == ref["hands"][r]["handedness_label_raw"], name
        assert labels[f].score == pytest.approx(ref["hands"][r]["handedness_score"], abs=0.05)
        assert distance <= limit, f"{name}: mean landmark distance {distance:.2f} px > {limit:.2f}"
        # World landmarks: within 5 mm on average (a hand spans some 20 cm).
        world_gap = np.linalg.norm(np.asarray(metres[f]) -
                                   np.asarray(ref["hands"][r]["world_landmarks"]), axis=1).mean()
        assert world_gap < 0.005, f"{name}: world landmarks {1000 * world_gap:.1f} mm apart"


def test_negative_photos_have_no_hand(static_hands):
    _, hands = static_hands
    for name in PHOTOS:
        if name.startswith("negative_"):
            assert hands.process(load_rgb(name)).multi_hand_landmarks is None, name


def test_landmarks_agree_closely_over_all_photos(static_hands):
    """Mean landmark distance per hand (printed, % of the image's larger side)
    and over every hand of every photo, which must stay well below the
    per-photo bound."""
    complexity, hands = static_hands
    shares = []
    print("\nphoto                                    model  hand  dist%   label  score")
    for name in PHOTOS:
        entry = REF["images"][name]
        width, height = entry["width"], entry["height"]
        points, labels = found_hands(hands.process(load_rgb(name)))
        for f, r, distance in match_hands(points, entry[RUNS[complexity]]["hands"], width, height):
            shares.append(distance / max(width, height))
            print(f"{name[:40]:40s} {'full' if complexity else 'lite'}   {r}     "
                  f"{100 * shares[-1]:5.3f}  {labels[f].label:5s}  {labels[f].score:.3f}")
    expected = sum(REF["images"][n][RUNS[complexity]]["num_hands"] for n in PHOTOS)
    assert len(shares) == expected
    assert sum(shares) / len(shares) < MAX_OVERALL_DISTANCE


VIDEO = reference("video_open_hand_reach/reference.json")
FRAMES = sorted(VIDEO["images"])


@pytest.mark.parametrize("complexity", [0, 1], ids=["lite", "full"])
def test_video_tracks_every_frame_and_searches_only_when_it_must(complexity):
    run = "legacy_complexity1"
    hands = handtrack.Hands(static_image_mode=False, max_num_hands=1,
                            model_complexity=complexity)
    expected_palm_runs = 0
    had_hand = False
    distances = []
    for frame in FRAMES:
        entry = VIDEO["images"][frame]
        ref = entry[run]
        if not had_hand:
            expected_palm_runs += 1  # nothing followed into this frame: search
        points, labels = found_hands(hands.process(load_rgb("video_open_hand_reach/" + frame)))
        if ref["num_hands"]:
            assert len(points) == ref["num_hands"], frame
            pairs = match_hands(points, ref["hands"], entry["width"], entry["height"])
            distances += [d / max(entry["width"], entry["height"]) for _, _, d in pairs]
        had_hand = bool(points)
        assert hands.palm_runs == expected_palm_runs, frame
    # The hand is followed from the first frame on.
    assert hands.palm_runs == 1
    # Followed regions differ from the searched ones the reference used, so
    # the landmarks agree a little less closely than on single photos.
    assert max(distances) < 0.03
    print(f"\nvideo, {'full' if complexity else 'lite'}: palm runs {hands.palm_runs}, "
          f"mean landmark distance {100 * sum(distances) / len(distances):.3f} % "
          f"(max {100 * max(distances):.3f} %)")


@pytest.mark.parametrize("complexity", [0, 1], ids=["lite", "full"])
def test_video_with_room_for_two_hands(complexity):
    # While fewer hands than allowed are followed, every frame searches. A palm
    # found on the followed hand is dropped when its region overlaps the
    # followed one by more than half; a blurred palm may overlap less and show
    # as a second hand for that frame (as in MediaPipe's graph), but the next
    # frame's regions from landmarks merge it: it never lasts two frames.
    hands = handtrack.Hands(static_image_mode=False, max_num_hands=2, model_complexity=complexity)
    counts = []
    expected_palm_runs = 0
    for frame in FRAMES:
        if not counts or counts[-1] < 2:
            expected_palm_runs += 1
        result = hands.process(load_rgb("video_open_hand_reach/" + frame))
        counts.append(len(result.multi_hand_landmarks or []))
        assert hands.palm_runs == expected_palm_runs, frame
    assert all(1 <= n <= 2 for n in counts)
    assert not any(a == 2 and b == 2 for a, b in zip(counts, counts[1:]))
    assert counts.count(1) >= len(FRAMES) - 3
