// Latency from an input call (XTest through osbackend) to the arrival of its
// first event at a raw-event recorder on another connection, the way a
// test or the X server's other clients see it. Prints medians; never fails
// on time.
//
//   scripts/with-display build/bench/osbackend_latency [--events N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "osbackend/raw_recorder.hpp"
#include "osbackend/x11_platform.hpp"
#include "osbackend/xtest_input.hpp"

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Stats {
  double median, p95, min, max;
};

Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * double(us.size() - 1))]; };
  return {at(0.5), at(0.95), us.front(), us.back()};
}

// Runs `call` `count` times, each posting `per_call` events, and returns the
// microseconds from each call's start to the arrival of its first event.
std::vector<double> measure(int count, std::size_t per_call, const std::function<void()>& call) {
  const std::size_t total = per_call * static_cast<std::size_t>(count);
  std::vector<double> arrivals;
  std::atomic<std::size_t> arrived{0};
  std::atomic<bool> ready{false};
  std::thread listener([&] {
    osbackend::RawEventRecorder recorder;
    recorder.start();
    ready = true;
    while (recorder.events().size() < total) {
      if (!recorder.wait_for(recorder.events().size() + 1, 5.0)) break;
      arrived = recorder.events().size();
    }
    for (const auto& e : recorder.stop()) arrivals.push_back(e.arrived);
    arrived = total + 1;  // done
  });
  while (!ready) std::this_thread::yield();

  std::vector<double> starts;
  starts.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::size_t expected = per_call * static_cast<std::size_t>(i + 1);
    starts.push_back(now_seconds());
    call();
    while (arrived < expected) std::this_thread::yield();
  }
  listener.join();
  std::vector<double> us;
  for (std::size_t i = 0; i < starts.size() && i * per_call < arrivals.size(); ++i) {
    us.push_back((arrivals[i * per_call] - starts[i]) * 1e6);
  }
  return us;
}

void report(const char* label, const std::vector<double>& us) {
  const Stats s = stats(us);
  std::printf("%-28s median %7.1f us   p95 %7.1f us   min %7.1f us   max %8.1f us   (n=%zu)\n",
              label, s.median, s.p95, s.min, s.max, us.size());
}

}  // namespace

int main(int argc, char** argv) {
  int events = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--events" && i + 1 < argc) {
      events = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: osbackend_latency [--events N]\n");
      return 2;
    }
  }
  try {
    auto connection = std::make_shared<osbackend::X11Connection>();
    osbackend::XTestInputSink sink(connection);
    osbackend::X11Platform platform(connection);
    sink.press("shift");  // opens the connection and loads the keyboard map

    std::printf("osbackend latency: call -> first event at a raw-event recorder, %d calls each\n",
                events);
    report("press(\"right\")", measure(events, 2, [&] { sink.press("right"); }));
    report("chord(\"ctrl\", \"=\")", measure(events, 4, [&] { sink.chord("ctrl", "="); }));
    report("emit_scroll(v_ticks=1)", measure(events, 2, [&] {
             platform.emit_scroll(1, 0, gestrix::ScrollUnit::kLine, false, 1);
           }));
    report("emit_scroll(h_ticks=-1)", measure(events, 2, [&] {
             platform.emit_scroll(0, -1, gestrix::ScrollUnit::kLine, false, 1);
           }));
  } catch (const osbackend::X11Error& e) {
    std::fprintf(stderr, "osbackend_latency: %s\n", e.what());
    return 1;
  }
  return 0;
}
