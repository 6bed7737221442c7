// The hand models of the engine over the native tracker handtrack: its Hands
// as the landmark model, its HandDetector as the finger detector.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "engine/tracking/pipeline.hpp"
#include "engine/tracking/ports.hpp"

namespace gestrix {

// Throws what the tracker throws on a missing or malformed model.
std::unique_ptr<HandLandmarker> make_handtrack_landmarker(const LandmarkerOptions& options);
std::unique_ptr<FingerDetector> make_handtrack_detector(double detection_con, double min_track_con,
                                                        int max_hands);

// The two hand models of one engine. With |share_answers| the finger
// detector, given the very frame the landmark model has just read (outside
// the masking window), answers from that model's hands: the same tracker on
// the same pixels, read once. Its landmark lists and centres are those hands
// in its own pixel terms, fewer than its hand limit only when some fall
// below its own hand-presence threshold, and those nearest the right hand
// when there are more than the limit. On a frame of its own (a masked copy)
// it runs its tracker, taking the landmark model's answer wherever it would
// run the same model on exactly the same input. Without |share_answers| the
// two are independent trackers, as make_handtrack_landmarker and
// make_handtrack_detector make them.
struct HandtrackModels {
  LandmarkerFactory make_landmarker;
  std::function<std::unique_ptr<FingerDetector>(double, double, int)> make_detector;
};
HandtrackModels make_handtrack_models(bool share_answers = true);

// Model runs a detector made above answered from the landmark model's, or
// nothing for a detector of another kind. For benchmarks and tests.
std::optional<long> handtrack_reused_answers(const FingerDetector& detector);

// How a finger detector made above came by its hands so far: frames its own
// tracker looked at, frames answered from the landmark model's hands, and
// the model inferences its own tracker ran. Nothing for a detector of
// another kind. For benchmarks and tests.
struct DetectorTally {
  long own_frames = 0;
  long answered_frames = 0;
  long inferences = 0;
};
std::optional<DetectorTally> handtrack_detector_tally(const FingerDetector& detector);

// How many frames ran palm detection in a model made by the functions above,
// or nothing for a model of another kind. For benchmarks and diagnostics.
std::optional<int> handtrack_palm_runs(const HandLandmarker& landmarker);
std::optional<int> handtrack_palm_runs(const FingerDetector& detector);

}  // namespace gestrix
