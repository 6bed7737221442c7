// The hand models of the engine over the native tracker handtrack: its Hands
// as the landmark model, its HandDetector as the finger detector.
#pragma once

#include <memory>
#include <optional>

#include "engine/tracking/ports.hpp"

namespace gestrix {

// Throws what the tracker throws on a missing or malformed model.
std::unique_ptr<HandLandmarker> make_handtrack_landmarker(const LandmarkerOptions& options);
std::unique_ptr<FingerDetector> make_handtrack_detector(double detection_con, double min_track_con,
                                                        int max_hands);

// How many frames ran palm detection in a model made by the functions above,
// or nothing for a model of another kind. For benchmarks and diagnostics.
std::optional<int> handtrack_palm_runs(const HandLandmarker& landmarker);
std::optional<int> handtrack_palm_runs(const FingerDetector& detector);

}  // namespace gestrix
