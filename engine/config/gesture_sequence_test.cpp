#include "engine/config/gesture_sequence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/testing/fakes.hpp"

namespace gestrix {
namespace {

using testing::FakeClock;
using testing::RecordingLog;
using Lines = std::vector<std::string>;

constexpr double kFrame = 1.0 / 30.0;

FingerFlags flags_of(std::string_view pose) {
  const PosePattern* pattern = find_pose(pose);
  EXPECT_NE(pattern, nullptr) << pose;
  FingerFlags flags{};
  for (std::size_t i = 0; i < flags.size(); ++i) flags[i] = (*pattern)[i].value_or(0);
  return flags;
}

// A hand whose back faces the camera, or its palm; the wrist can be moved.
HandLandmarks hand(Facing facing, double wrist_x = 0.5) {
  HandLandmarks h{};
  h[kWrist] = {wrist_x, 0.8};
  h[kIndexMcp] = {wrist_x - 0.1, 0.5};
  h[kPinkyMcp] = {wrist_x + 0.1, 0.55};
  if (facing == Facing::kPalm) std::swap(h[kIndexMcp], h[kPinkyMcp]);
  return h;
}

// The landmarks that pass a gesture's gates, if any.
HandLandmarks passing_hand(const GestureEntry& entry) {
  return hand(entry.facing == "palm" ? Facing::kPalm : Facing::kBack);
}

class Sequence {
 public:
  explicit Sequence(const GestureSpec& spec, std::string name = "gesture", double start = 1000.0)
      : clock(start), seq(spec, std::move(name), log) {}

  // One frame, one frame-time later.
  bool frame(std::string_view pose, const HandLandmarks* landmarks = nullptr) {
    clock.advance(kFrame);
    const FingerFlags flags = flags_of(pose);
    return seq.update(&flags, landmarks, clock.t);
  }
  bool no_fingers(const HandLandmarks* landmarks = nullptr) {
    clock.advance(kFrame);
    return seq.update(nullptr, landmarks, clock.t);
  }

  FakeClock clock;
  RecordingLog log;
  GestureSequence seq;
};

Lines expected_walk(const GestureEntry& entry, const std::string& name) {
  Lines lines;
  const std::size_t n = entry.steps.size();
  for (std::size_t i = 1; i < n; ++i) {
    lines.push_back(name + ": step " + std::to_string(i) + "/" + std::to_string(n) + " (" +
                    std::string(entry.steps[i - 1]) + ")");
  }
  lines.push_back(name + ": hold started");
  lines.push_back(name + ": completed");
  return lines;
}

struct TableRow {
  const GestureEntry* entry;
  const char* name;
};

std::vector<TableRow> every_gesture() {
  std::vector<TableRow> rows;
  for (const auto& e : kActivationGestures) rows.push_back({&e, "activation"});
  for (const auto& e : kDeactivationGestures) rows.push_back({&e, "deactivation"});
  return rows;
}

// Each gesture of both tables, walked and held as a user would, completes
// exactly once, on the first frame at which the hold has lasted long enough.
TEST(GestureSequence, EveryGestureCompletesOnce) {
  for (const auto& row : every_gesture()) {
    const GestureEntry& entry = *row.entry;
    SCOPED_TRACE(std::string(entry.id));
    Sequence s(spec_of(entry), row.name);
    const HandLandmarks landmarks = passing_hand(entry);
    int completions = 0;
    for (std::size_t i = 0; i + 1 < entry.steps.size(); ++i) {
      completions += s.frame(entry.steps[i], &landmarks);
    }
    const std::string last(entry.steps.back());
    std::optional<double> started;
    int frames = 0;
    while (completions == 0 && frames < 200) {
      ++frames;
      const bool done = s.frame(last, &landmarks);
      if (!started && s.seq.hold_start) started = s.seq.hold_start;
      if (done) {
        ++completions;
        ASSERT_TRUE(started.has_value() || entry.hold == 0.0);
        if (started) {
          EXPECT_GE(s.clock.t - *started, entry.hold);
          EXPECT_LT(s.clock.t - kFrame - *started, entry.hold);
        }
      }
    }
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(s.log.all(), expected_walk(entry, row.name));
    for (const auto& [level, message] : s.log.lines) EXPECT_EQ(level, LogLevel::kInfo);
    EXPECT_EQ(s.seq.step_index, 0u);
    EXPECT_FALSE(s.seq.hold_start.has_value());
    // A stillness gate needs four samples after a reset before the hold.
    if (entry.still) {
      EXPECT_EQ(s.seq.stillness->samples.size(), 0u);
    }

    // Completed once: it fires again only after a fresh walk and hold.
    if (entry.steps.size() > 1) {
      s.log.clear();
      for (int k = 0; k < 60; ++k) EXPECT_FALSE(s.frame(last, &landmarks));
      EXPECT_TRUE(s.log.lines.empty());
    }
  }
}

TEST(GestureSequence, ClassicOnThreeFrames) {
  Sequence s(spec_of(kActivationGestures[0]), "activation");
  EXPECT_FALSE(s.frame("thumb_only"));
  EXPECT_FALSE(s.frame("thumb_index"));
  EXPECT_TRUE(s.frame("open_palm"));
  EXPECT_EQ(s.log.all(),
            (Lines{"activation: step 1/3 (thumb_only)", "activation: step 2/3 (thumb_index)",
                   "activation: hold started", "activation: completed"}));
  EXPECT_EQ(s.seq.step_index, 0u);
  EXPECT_FALSE(s.frame("open_palm"));  // not again without a new walk
}

TEST(GestureSequence, LingeringInThePreviousPoseIsTolerated) {
  Sequence s(spec_of(kActivationGestures[0]), "activation");
  s.frame("thumb_only");
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(s.frame("thumb_only"));
  EXPECT_EQ(s.seq.step_index, 1u);
  EXPECT_EQ(s.seq.break_frames, 0);
  EXPECT_EQ(s.log.all().size(), 1u);
}

// Foreign frames: which break the sequence, and what is logged.
TEST(GestureSequence, BrokenSequences) {
  const struct {
    const char* what;
    const GestureEntry& entry;
    std::vector<std::string> frames;  // "-" is a frame without flags
    Lines log;
    std::size_t step_index;
    int break_frames;
  } cases[] = {
      {"two foreign then the expected pose",
       kActivationGestures[0],
       {"thumb_only", "pinky_only", "victory", "thumb_index"},
       {"activation: step 1/3 (thumb_only)", "activation: step 2/3 (thumb_index)"},
       2,
       0},
      {"three foreign after a step",
       kActivationGestures[0],
       {"thumb_only", "pinky_only", "victory", "four_up"},
       {"activation: step 1/3 (thumb_only)", "activation: sequence broken, resetting"},
       0,
       0},
      {"three foreign at the start are silent",
       kActivationGestures[0],
       {"pinky_only", "victory", "four_up"},
       {},
       0,
       0},
      {"no flags are foreign",
       kActivationGestures[0],
       {"thumb_only", "-", "-", "-"},
       {"activation: step 1/3 (thumb_only)", "activation: sequence broken, resetting"},
       0,
       0},
      {"the previous pose clears the count",
       kActivationGestures[0],
       {"thumb_only", "victory", "victory", "thumb_only", "victory", "victory"},
       {"activation: step 1/3 (thumb_only)"},
       1,
       2},
      {"a running one-step hold breaks on the third",
       kActivationGestures[1],
       {"open_palm", "fist", "fist", "fist"},
       {"activation: hold started", "activation: sequence broken, resetting"},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sequence s(spec_of(c.entry), "activation");
    for (const auto& f : c.frames) {
      if (f == "-") {
        EXPECT_FALSE(s.no_fingers());
      } else {
        EXPECT_FALSE(s.frame(f));
      }
    }
    EXPECT_EQ(s.log.all(), c.log);
    EXPECT_EQ(s.seq.step_index, c.step_index);
    EXPECT_EQ(s.seq.break_frames, c.break_frames);
  }
}

TEST(GestureSequence, ForeignFramesLeaveAHoldRunning) {
  Sequence s(spec_of(kActivationGestures[1]), "activation");  // palm_hold, 1.2 s
  s.frame("open_palm");
  const double start = *s.seq.hold_start;
  s.clock.advance(0.5);
  s.frame("fist");
  s.clock.advance(0.7);
  s.frame("fist");
  EXPECT_EQ(s.seq.hold_start, start);
  EXPECT_GT(s.seq.progress(s.clock.t), 0.9);
  // The returning pose completes the hold begun before the foreign frames.
  EXPECT_TRUE(s.frame("open_palm"));
  EXPECT_EQ(s.log.all(), (Lines{"activation: hold started", "activation: completed"}));
}

TEST(GestureSequence, HoldOfExactlyItsLengthCompletes) {
  Sequence s(spec_of(kActivationGestures[1]), "activation", 0.0);
  const FingerFlags palm = flags_of("open_palm");
  EXPECT_FALSE(s.seq.update(&palm, nullptr, s.clock.t));
  EXPECT_EQ(s.seq.hold_start, 0.0);  // a hold begun at time zero is still a hold
  s.clock.t = 0.6;
  EXPECT_DOUBLE_EQ(s.seq.progress(s.clock.t), 0.5);
  s.clock.t = 1.1999;
  EXPECT_FALSE(s.seq.update(&palm, nullptr, s.clock.t));
  s.clock.t = 1.2;
  EXPECT_TRUE(s.seq.update(&palm, nullptr, s.clock.t));
}

TEST(GestureSequence, Progress) {
  Sequence classic(spec_of(kActivationGestures[0]));
  classic.frame("thumb_only");
  classic.frame("thumb_index");
  EXPECT_EQ(classic.seq.progress(classic.clock.t), 0.0);  // no hold time at all

  Sequence s(spec_of(kDeactivationGestures[1]));  // pinky_hold, 1.0 s
  EXPECT_EQ(s.seq.progress(s.clock.t), 0.0);
  s.frame("pinky_only");
  s.clock.advance(5.0);
  EXPECT_EQ(s.seq.progress(s.clock.t), 1.0);
  s.clock.t = *s.seq.hold_start - 0.5;  // a clock stepped back is not clamped
  EXPECT_DOUBLE_EQ(s.seq.progress(s.clock.t), -0.5);
}

TEST(GestureSequence, ReturningToThePreviousStepStopsTheHold) {
  Sequence s(spec_of(kDeactivationGestures[0]), "deactivation");  // thumb_tuck
  s.frame("open_palm");
  s.frame("four_up");
  ASSERT_TRUE(s.seq.hold_start.has_value());
  s.clock.advance(0.7);
  s.frame("open_palm");
  EXPECT_FALSE(s.seq.hold_start.has_value());
  EXPECT_EQ(s.seq.progress(s.clock.t), 0.0);
  EXPECT_EQ(s.seq.step_index, 1u);
  s.frame("four_up");
  const double restarted = *s.seq.hold_start;
  s.clock.advance(0.9);
  EXPECT_FALSE(s.frame("four_up"));  // 0.93 s of the new hold
  s.clock.t = restarted + 1.0;
  const FingerFlags four = flags_of("four_up");
  EXPECT_TRUE(s.seq.update(&four, nullptr, s.clock.t));
  EXPECT_EQ(s.log.all(), (Lines{"deactivation: step 1/2 (open_palm)", "deactivation: hold started",
                                "deactivation: hold started", "deactivation: completed"}));
}

TEST(GestureSequence, BackOfHandGates) {
  const GestureSpec spec = spec_of(kDeactivationGestures[2]);
  const HandLandmarks palm = hand(Facing::kPalm);
  const HandLandmarks back = hand(Facing::kBack);
  HandLandmarks flat = back;
  flat[kIndexMcp] = {0.5, 0.5};
  flat[kPinkyMcp] = {0.5, 0.6};

  // Wrong or undecided facing, or no landmarks: no hold, and never foreign.
  const HandLandmarks* undecided[] = {&palm, &flat, nullptr};
  for (const HandLandmarks* lm : undecided) {
    Sequence s(spec, "deactivation");
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(s.frame("four_up", lm));
    EXPECT_FALSE(s.seq.hold_start.has_value());
    EXPECT_EQ(s.seq.break_frames, 0);
    EXPECT_TRUE(s.log.lines.empty());
  }

  // A still back of the hand: the hold starts on the fourth frame.
  Sequence s(spec, "deactivation");
  for (int i = 0; i < 3; ++i) {
    s.frame("four_up", &back);
    EXPECT_FALSE(s.seq.hold_start.has_value()) << i;
  }
  s.frame("four_up", &back);
  EXPECT_TRUE(s.seq.hold_start.has_value());

  // A hand on the move never starts it.
  Sequence moving(spec, "deactivation");
  for (int i = 0; i < 30; ++i) {
    const HandLandmarks lm = hand(Facing::kBack, 0.3 + 0.01 * i);
    EXPECT_FALSE(moving.frame("four_up", &lm));
  }
  EXPECT_FALSE(moving.seq.hold_start.has_value());
  EXPECT_EQ(moving.seq.stillness->samples.size(), 8u);
}

TEST(GestureSequence, StillnessIsSampledOnEveryFrame) {
  Sequence s(spec_of(kDeactivationGestures[2]));
  const HandLandmarks back = hand(Facing::kBack);
  s.frame("victory", &back);  // foreign, still sampled
  s.frame("pinky_only", &back);
  EXPECT_EQ(s.seq.stillness->samples.size(), 2u);
  s.frame("fist", &back);  // third foreign: reset empties the window
  EXPECT_EQ(s.seq.stillness->samples.size(), 0u);
}

TEST(GestureSequence, WithoutSteps) {
  GestureSpec spec;
  spec.still = true;
  Sequence s(spec, "custom");
  const HandLandmarks back = hand(Facing::kBack);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(s.frame("open_palm", &back));
  EXPECT_TRUE(s.seq.stillness->samples.empty());
  EXPECT_EQ(s.seq.progress(s.clock.t), 0.0);
  EXPECT_EQ(s.seq.label(), "custom");
  spec.label = "Named";
  EXPECT_EQ(Sequence(spec).seq.label(), "Named");
}

TEST(GestureSequence, UnknownPoseNeverAdvances) {
  GestureSpec spec;
  spec.steps = {std::nullopt, PoseId::kOpenPalm};  // "wave": a pose the engine does not know
  Sequence s(spec);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(s.frame("open_palm"));
  EXPECT_EQ(s.seq.step_index, 0u);
}

TEST(GestureSequence, BreakLimitCanBeRaised) {
  Sequence s(spec_of(kActivationGestures[0]), "activation");
  s.seq.break_limit = 5;
  s.frame("thumb_only");
  for (int i = 0; i < 4; ++i) s.frame("victory");
  EXPECT_EQ(s.seq.step_index, 1u);
  s.frame("victory");
  EXPECT_EQ(s.seq.step_index, 0u);
}

TEST(GestureSequence, StepIndexOutOfRangeIsAnError) {
  Sequence s(spec_of(kActivationGestures[0]));
  s.seq.step_index = 3;
  EXPECT_THROW(s.frame("open_palm"), std::out_of_range);
}

}  // namespace
}  // namespace gestrix
