// Per-frame cost of the hand pipeline on one thread, against the bare model
// inferences it contains. Prints medians (ms) and the process's resident size.
//
//   hands_frame_bench [--complexity 0|1] [--runs N] [--warmup N] [--image FILE.ppm]
//
// tracking frame: video mode, the hand followed from the last frame (landmark
//                 model only), 640 x 480 RGB in, landmarks out
// search frame:   static-image mode (palm detector, then the landmark model on
//                 the hand found); also video mode with max_num_hands 2 and one
//                 hand in view, which searches on every frame as well
// The bare inferences are timed alone and, for the search frame, alternating
// palm -> landmark as a search frame runs them (each model then finds the
// other's weights in the caches, which costs more than a model run alone).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "handtrack/model/model.hpp"
#include "handtrack/pipeline/hands.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  int complexity = 0;
  int runs = 200;
  int warmup = 20;
  std::string image = HANDS_BENCH_FRAME;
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

// A binary PPM (P6, 8-bit) as RGB.
cv::Mat read_ppm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  if (!in || magic != "P6" || w <= 0 || h <= 0 || max != 255) return {};
  cv::Mat rgb(h, w, CV_8UC3);
  in.read(reinterpret_cast<char*>(rgb.data), static_cast<std::streamsize>(rgb.total() * 3));
  return in ? rgb : cv::Mat();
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
  cv::Mat rgb = read_ppm(args.image);
  if (rgb.empty()) {
    std::fprintf(stderr, "cannot read %s (binary PPM expected)\n", args.image.c_str());
    return 1;
  }
  if (rgb.size() != cv::Size(640, 480)) cv::resize(rgb, rgb, cv::Size(640, 480), 0, 0, cv::INTER_AREA);

  try {
    const char* kind = args.complexity == 0 ? "lite" : "full";
    std::printf("hand pipeline, model_complexity %d (%s models), one thread, 640x480 frame\n",
                args.complexity, kind);
    std::printf("  %s  (before the tracker)\n", status_line("VmRSS").c_str());

    handtrack::Options options;
    options.model_complexity = args.complexity;
    options.models_dir = args.models;
    options.max_num_hands = 1;
    std::vector<handtrack::Hand> out;

    // One tracker, as the engine runs it: its resident size first.
    handtrack::Hands tracker(options);
    tracker.process(rgb, out);
    if (out.size() != 1) {
      std::fprintf(stderr, "expected one hand on the frame, found %zu\n", out.size());
      return 1;
    }
    for (int i = 0; i < args.warmup; ++i) tracker.process(rgb, out);
    std::printf("  %s   %s  (one tracker, after %d frames)\n", status_line("VmRSS").c_str(),
                status_line("VmHWM").c_str(), args.warmup + 1);
    const int palm_before = tracker.palm_runs();

    handtrack::Options search_options = options;
    search_options.static_image_mode = true;
    handtrack::Hands searcher(search_options);
    handtrack::Options two_options = options;
    two_options.max_num_hands = 2;
    handtrack::Hands two(two_options);

    // The bare inferences, with inputs as the pipeline fills them.
    const std::string dir = args.models + "/";
    handtrack::Model landmark =
        handtrack::Model::load(dir + "hand_landmark_" + kind + ".tflite", 1);
    handtrack::Model palm = handtrack::Model::load(dir + "palm_detection_" + kind + ".tflite", 1);
    std::fill(landmark.input(0).begin(), landmark.input(0).end(), 0.5f);
    std::fill(palm.input(0).begin(), palm.input(0).end(), 0.5f);

    // Each step is timed right after its baseline, so that the machine's
    // load, which drifts, weighs on both alike; the overhead is the median of
    // the per-pair differences.
    auto paired = [&](const char* what, const std::function<void()>& frame,
                      const std::function<void()>& bare) {
      std::vector<double> f, b, d;
      for (int i = 0; i < args.warmup; ++i) {
        frame();
        bare();
      }
      for (int i = 0; i < args.runs; ++i) {
        const auto t0 = Clock::now();
        frame();
        const auto t1 = Clock::now();
        bare();
        const auto t2 = Clock::now();
        f.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        b.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        d.push_back(f.back() - b.back());
      }
      print(what, f);
      std::printf("    its bare inference(s)                      median %7.3f ms\n", median(b));
      std::printf("    frame - inference, per pair                median %+7.3f ms\n", median(d));
    };
    paired("tracking frame (landmarks only)", [&] { tracker.process(rgb, out); },
           [&] { landmark.invoke(); });
    if (tracker.palm_runs() != palm_before || out.size() != 1) {
      std::fprintf(stderr, "the hand was lost while tracking\n");
      return 1;
    }
    std::printf("    goal: at most 1.0 ms above the landmark inference\n");
    const auto palm_then_landmark = [&] {
      palm.invoke();
      landmark.invoke();
    };
    paired("search frame (static mode: palm + landmarks)", [&] { searcher.process(rgb, out); },
           palm_then_landmark);
    paired("search frame (video, max 2 hands, 1 in view)", [&] { two.process(rgb, out); },
           palm_then_landmark);
    std::printf("    goal: at most 1.5 ms above palm + landmark inference\n");
    print("landmark inference alone",
          time_runs(args.warmup, args.runs, [&] { landmark.invoke(); }));
    print("palm inference alone", time_runs(args.warmup, args.runs, [&] { palm.invoke(); }));
    std::printf("  %s   %s  (end: three trackers and two bare models)\n",
                status_line("VmRSS").c_str(), status_line("VmHWM").c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
