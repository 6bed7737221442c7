// Inference time of each hand model, and the memory of a loaded tracker's
// pair of models. Prints medians; pin it (taskset -c N) for steady figures.
//
// Usage: bench_model [--runs N] [--warmup N] [--threads N] [--models DIR] [--only FILE]
//
// --only times that one model and skips the memory figures.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "handtrack/model/model.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int runs = 200;
  int warmup = 20;
  int threads = 1;
  std::string models = GESTRIX_MODELS_DIR;
  std::string only;
};

// A smooth, image-like input in [0, 1]: gradients with a little texture, so
// activations look like a photo's rather than zeros.
void fill_input(handtrack::Model& model) {
  const auto& shape = model.input_shape(0);
  const int h = shape[1], w = shape[2], c = shape[3];
  auto data = model.input(0);
  std::uint32_t state = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int k = 0; k < c; ++k) {
        state = state * 1664525u + 1013904223u;
        const float noise = static_cast<float>(state >> 8) / 16777216.0f;
        const float base = 0.5f + 0.3f * std::sin(0.05f * static_cast<float>(x + 7 * k)) *
                                      std::cos(0.04f * static_cast<float>(y));
        data[static_cast<std::size_t>((y * w + x) * c + k)] =
            std::clamp(base + 0.1f * (noise - 0.5f), 0.0f, 1.0f);
      }
    }
  }
}

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

void time_model(const Options& o, const std::string& name) {
  const auto start = Clock::now();
  handtrack::Model model = handtrack::Model::load(o.models + "/" + name, o.threads);
  const double load_ms = ms_since(start);
  fill_input(model);
  const auto first_start = Clock::now();
  model.invoke();
  const double first_ms = ms_since(first_start);
  for (int i = 0; i < o.warmup; ++i) model.invoke();
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(o.runs));
  // CPU time as well as wall time: what an inference costs a loaded machine.
  const double cpu_start = process_cpu_ms();
  for (int i = 0; i < o.runs; ++i) {
    const auto t = Clock::now();
    model.invoke();
    times.push_back(ms_since(t));
  }
  const double cpu_ms = (process_cpu_ms() - cpu_start) / o.runs;
  std::printf(
      "%-28s median %6.2f ms  p10 %6.2f  p90 %6.2f  min %6.2f  (first %6.2f, load %6.1f ms)  "
      "cpu %6.2f ms/run\n",
      name.c_str(), percentile(times, 0.5), percentile(times, 0.1), percentile(times, 0.9),
      percentile(times, 0.0), first_ms, load_ms, cpu_ms);
}

// In a child process, so that nothing else this program did counts.
void measure_memory(const Options& o, const std::string& landmark, const std::string& palm) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return;
  }
  if (pid == 0) {
    const long before = status_kb("VmRSS:");
    handtrack::Model a = handtrack::Model::load(o.models + "/" + landmark, o.threads);
    handtrack::Model b = handtrack::Model::load(o.models + "/" + palm, o.threads);
    const long loaded = status_kb("VmRSS:");
    fill_input(a);
    fill_input(b);
    for (int i = 0; i < 3; ++i) {
      a.invoke();
      b.invoke();
    }
    std::printf(
        "memory %s + %s: VmRSS %.1f MB before load, %.1f MB loaded, %.1f MB after runs; VmHWM %.1f "
        "MB\n",
        landmark.c_str(), palm.c_str(), static_cast<double>(before) / 1024,
        static_cast<double>(loaded) / 1024, static_cast<double>(status_kb("VmRSS:")) / 1024,
        static_cast<double>(status_kb("VmHWM:")) / 1024);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs")
      o.runs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--warmup")
      o.warmup = std::max(0, std::atoi(argv[i + 1]));
    else if (flag == "--threads")
      o.threads = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--models")
      o.models = argv[i + 1];
    else if (flag == "--only")
      o.only = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  try {
    std::printf("%d thread(s), %d warm-up runs, median of %d runs\n", o.threads, o.warmup, o.runs);
    if (!o.only.empty()) {
      time_model(o, o.only);
      return 0;
    }
    measure_memory(o, "hand_landmark_lite.tflite", "palm_detection_lite.tflite");
    measure_memory(o, "hand_landmark_full.tflite", "palm_detection_full.tflite");
    for (const char* name : {"hand_landmark_lite.tflite", "hand_landmark_full.tflite",
                             "palm_detection_lite.tflite", "palm_detection_full.tflite"}) {
      time_model(o, name);
    }
  } catch (const handtrack::ModelError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
