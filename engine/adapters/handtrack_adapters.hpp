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

// The two hand models of one engine. With |share_answers| the finger detector
// takes the landmark model's answer of the same frame wherever it would run
// the same model on exactly the same input, instead of running the model a
// second time; and it starts afresh when the landmark model does (a mode
// switch), so that from there on both follow the hand through the same
// regions and it is answered on nearly every frame outside the masking
// window. Its landmarks may then lie a pixel or two from where its own
// earlier start would have put them; on real video the finger flags and
// every event stay the same frame by frame (handtrack_share_test).
struct HandtrackModels {
  LandmarkerFactory make_landmarker;
  std::function<std::unique_ptr<FingerDetector>(double, double, int)> make_detector;
};
HandtrackModels make_handtrack_models(bool share_answers = true);

// Model runs a detector made above answered from the landmark model's, or
// nothing for a detector of another kind. For benchmarks and tests.
std::optional<long> handtrack_reused_answers(const FingerDetector& detector);

// How many frames ran palm detection in a model made by the functions above,
// or nothing for a model of another kind. For benchmarks and diagnostics.
std::optional<int> handtrack_palm_runs(const HandLandmarker& landmarker);
std::optional<int> handtrack_palm_runs(const FingerDetector& detector);

}  // namespace gestrix
