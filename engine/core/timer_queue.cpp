#include "engine/core/timer_queue.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

namespace gestrix {

TimerQueue::TimerQueue(MonotonicMs clock) : clock_(std::move(clock)) {}

TimerQueue::Id TimerQueue::schedule(int delay_ms, Callback callback) {
  const double due = clock_() + std::max(delay_ms, 0);
  std::lock_guard lock(mutex_);
  const Id id = next_id_++;
  entries_.push_back({due, id, std::move(callback)});
  return id;
}

bool TimerQueue::cancel(Id id) {
  std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

void TimerQueue::run_due(const std::function<void(std::exception_ptr)>& on_error) {
  const double now = clock_();
  std::vector<Entry> due;
  {
    std::lock_guard lock(mutex_);
    // Only what was scheduled before this run and is due now.
    auto split = std::stable_partition(entries_.begin(), entries_.end(),
                                       [now](const Entry& e) { return e.due > now; });
    due.assign(std::make_move_iterator(split), std::make_move_iterator(entries_.end()));
    entries_.erase(split, entries_.end());
  }
  std::stable_sort(due.begin(), due.end(), [](const Entry& a, const Entry& b) {
    return a.due < b.due || (a.due == b.due && a.id < b.id);
  });
  for (std::size_t i = 0; i < due.size(); ++i) {
    try {
      due[i].callback();
    } catch (...) {
      try {
        on_error(std::current_exception());
      } catch (...) {
        // Put the ones not yet run back so they fire at the next pump.
        std::lock_guard lock(mutex_);
        for (std::size_t j = i + 1; j < due.size(); ++j) entries_.push_back(std::move(due[j]));
        throw;
      }
    }
  }
}

std::size_t TimerQueue::pending() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void TimerQueue::clear() {
  std::vector<Entry> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(entries_);
  }
}

double steady_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace gestrix
