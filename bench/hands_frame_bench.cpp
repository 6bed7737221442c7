// Per-frame cost of the hand pipeline on one thread, against the bare model
// inferences it contains. Prints medians (ms) and the process's resident size.
//
//   hands_frame_bench [--complexity 0|1] [--runs N] [--warmup N] [--image FILE]
//
// tracking frame: video mode, the hand followed from the last frame (landmark
//                 model only), 640 x 480 RGB in, landmarks out
// search frame:   static-image mode (palm detector, then the landmark model on
//                 the hand found); also video mode with max_num_hands 2 and one
//                 hand in view, which searches on every frame as well
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "handtrack/model/model.hpp"
#include "handtrack/pipeline/hands.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  int complexity = 0;
  int runs = 200;
  int warmup = 20;
  std::string image = std::string(GESTRIX_FIXTURES) + "/thumb_up__mps_hand_thumb_up.jpg";
  std::string models = GESTRIX_MODELS_DIR;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times `step` `runs` times after `warmup` untimed calls; milliseconds.
std::vector<double> time_runs(int warmup, int runs, const std::function<void()>& step) {
  for (int i = 0; i < warmup; ++i) step();
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    step();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

std::string status_line(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return std::string(key) + " ?";
}

void print(const char* what, const std::vector<double>& ms) {
  std::printf("  %-44s median %7.3f ms  (min %.3f, %zu runs)\n", what, median(ms),
              *std::min_element(ms.begin(), ms.end()), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--complexity") args.complexity = std::atoi(value);
    else if (key == "--runs") args.runs = std::max(1, std::atoi(value));
    else if (key == "--warmup") args.warmup = std::max(0, std::atoi(value));
    else if (key == "--image") args.image = value;
    else if (key == "--models") args.models = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  const cv::Mat bgr = cv::imread(args.image);
  if (bgr.empty()) {
    std::fprintf(stderr, "cannot read %s\n", args.image.c_str());
    return 1;
  }
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::resize(rgb, rgb, cv::Size(640, 480), 0, 0, cv::INTER_AREA);

  try {
    const char* kind = args.complexity == 0 ? "lite" : "full";
    std::printf("hand pipeline, model_complexity %d (%s models), one thread, 640x480 frame\n",
                args.complexity, kind);
    std::printf("  %s\n", status_line("VmRSS").c_str());

    handtrack::Options options;
    options.model_complexity = args.complexity;
    options.models_dir = args.models;
    options.max_num_hands = 1;
    std::vector<handtrack::Hand> out;

    // One tracker, as the engine runs it.
    double tracking = 0.0, search = 0.0;
    {
      handtrack::Hands tracker(options);
      tracker.process(rgb, out);
      if (out.size() != 1) {
        std::fprintf(stderr, "expected one hand on the frame, found %zu\n", out.size());
        return 1;
      }
      const int palm_before = tracker.palm_runs();
      const auto t = time_runs(args.warmup, args.runs, [&] { tracker.process(rgb, out); });
      if (tracker.palm_runs() != palm_before || out.size() != 1) {
        std::fprintf(stderr, "the hand was lost while tracking\n");
        return 1;
      }
      print("tracking frame (landmarks only)", t);
      tracking = median(t);
      std::printf("  %s   %s  (one tracker)\n", status_line("VmRSS").c_str(),
                  status_line("VmHWM").c_str());
    }
    {
      handtrack::Options o = options;
      o.static_image_mode = true;
      handtrack::Hands searcher(o);
      const auto t = time_runs(args.warmup, args.runs, [&] { searcher.process(rgb, out); });
      print("search frame (static mode: palm + landmarks)", t);
      search = median(t);
      o.static_image_mode = false;
      o.max_num_hands = 2;
      handtrack::Hands two(o);
      print("search frame (video, max 2 hands, 1 in view)",
            time_runs(args.warmup, args.runs, [&] { two.process(rgb, out); }));
    }

    // The bare inferences, on the same machine state.
    const std::string dir = args.models + "/";
    handtrack::Model landmark =
        handtrack::Model::load(dir + "hand_landmark_" + kind + ".tflite", 1);
    handtrack::Model palm = handtrack::Model::load(dir + "palm_detection_" + kind + ".tflite", 1);
    std::fill(landmark.input(0).begin(), landmark.input(0).end(), 0.5f);
    std::fill(palm.input(0).begin(), palm.input(0).end(), 0.5f);
    const auto lm = time_runs(args.warmup, args.runs, [&] { landmark.invoke(); });
    const auto pd = time_runs(args.warmup, args.runs, [&] { palm.invoke(); });
    print("landmark inference", lm);
    print("palm inference", pd);

    std::printf("  tracking frame - landmark inference          %+7.3f ms  (goal <= 1.0)\n",
                tracking - median(lm));
    std::printf("  search frame - (palm + landmark inference)   %+7.3f ms  (goal <= 1.5)\n",
                search - median(lm) - median(pd));
    std::printf("  %s   %s  (end)\n", status_line("VmRSS").c_str(), status_line("VmHWM").c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
