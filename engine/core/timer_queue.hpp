// The timers of the engine's windows, drained by the pump that runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace gestrix {

// One-shot timers that fire only when run_due() is called (the rail's pump).
// schedule() and cancel() may be called from any thread; callbacks run on
// the thread that calls run_due(). A callback scheduled while run_due() runs
// waits for the next call, so a zero-delay post is always one pump later.
class TimerQueue {
 public:
  using Id = std::int64_t;
  using Callback = std::function<void()>;
  // Milliseconds on a monotonic clock.
  using MonotonicMs = std::function<double()>;

  explicit TimerQueue(MonotonicMs clock);

  Id schedule(int delay_ms, Callback callback);
  // True when the timer was still pending.
  bool cancel(Id id);
  // Runs every timer due at the current time, earliest first (ties in the
  // order they were scheduled). |on_error| gets each exception a callback
  // throws; rethrowing from it stops the run and leaves later timers pending.
  void run_due(const std::function<void(std::exception_ptr)>& on_error);
  std::size_t pending() const;
  void clear();

 private:
  struct Entry {
    double due;
    Id id;
    Callback callback;
  };
  MonotonicMs clock_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  Id next_id_ = 1;
};

// Milliseconds of std::chrono::steady_clock.
double steady_ms();

}  // namespace gestrix
