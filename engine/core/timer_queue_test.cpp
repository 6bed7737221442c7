#include "engine/core/timer_queue.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace gestrix {
namespace {

struct FakeMs {
  double now = 0;
  TimerQueue::MonotonicMs fn() {
    return [this] { return now; };
  }
};

void rethrow(std::exception_ptr e) {
  std::rethrow_exception(e);
}

TEST(Timers, FireOnlyWhenPumpedAndDue) {
  FakeMs ms;
  TimerQueue q(ms.fn());
  std::vector<std::string> log;
  q.schedule(3000, [&] { log.push_back("clear"); });
  q.schedule(1000, [&] { log.push_back("withdraw"); });
  q.schedule(1000, [&] { log.push_back("second"); });
  ms.now = 5000;  // time passes, but nothing pumps
  EXPECT_TRUE(log.empty());
  q.run_due(rethrow);
  EXPECT_EQ(log, (std::vector<std::string>{"withdraw", "second", "clear"}));
  EXPECT_EQ(q.pending(), 0u);
}

TEST(Timers, ZeroDelayPostedFromACallbackWaitsForTheNextPump) {
  FakeMs ms;
  TimerQueue q(ms.fn());
  int hops = 0;
  q.schedule(0, [&] {
    ++hops;
    q.schedule(0, [&] { ++hops; });
  });
  q.run_due(rethrow);
  EXPECT_EQ(hops, 1);
  q.run_due(rethrow);
  EXPECT_EQ(hops, 2);
}

TEST(Timers, CancelAndErrors) {
  FakeMs ms;
  TimerQueue q(ms.fn());
  int ran = 0;
  const auto id = q.schedule(100, [&] { ++ran; });
  EXPECT_TRUE(q.cancel(id));
  EXPECT_FALSE(q.cancel(id));
  q.schedule(0, [] { throw std::runtime_error("boom"); });
  q.schedule(0, [&] { ++ran; });
  ms.now = 200;
  int errors = 0;
  q.run_due([&](std::exception_ptr) { ++errors; });
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(ran, 1);  // a failing callback does not stop the others

  q.schedule(0, [] { throw std::runtime_error("fatal"); });
  q.schedule(0, [&] { ++ran; });
  EXPECT_THROW(q.run_due(rethrow), std::runtime_error);
  EXPECT_EQ(q.pending(), 1u);  // kept for the next pump
  q.run_due(rethrow);
  EXPECT_EQ(ran, 2);
}

TEST(Timers, ScheduleFromOtherThreads) {
  TimerQueue q(steady_ms);
  int ran = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) q.schedule(0, [&] { ++ran; });
    });
  }
  for (auto& t : threads) t.join();
  q.run_due(rethrow);
  EXPECT_EQ(ran, 1000);
}

}  // namespace
}  // namespace gestrix
