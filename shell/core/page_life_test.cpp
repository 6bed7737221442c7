#include "shell/core/page_life.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/core/test_support.hpp"

namespace corvanti {
namespace {

using namespace std::chrono_literals;
using Instant = PageLife::Instant;
using Showing = PageLife::Showing;
using testing::TempDir;

const Instant kStart{};

Instant at(std::chrono::milliseconds offset) {
  return kStart + offset;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
    ++found;
  }
  return found;
}

struct Step {
  std::chrono::milliseconds at;
  bool fits;
};

TEST(ReloadBudget, AllowsThreeReloadsWithinAnyMinute) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"three at once, then none within the minute",
       {{0ms, true}, {1ms, true}, {2ms, true}, {3ms, false}, {59'999ms, false}}},
      {"the minute counts from the oldest of the last three",
       {{0s, true},
        {10s, true},
        {20s, true},
        {59s, false},
        {60s, true},
        {61s, false},
        {70s, true},
        {80s, true},
        {119s, false},
        {120s, true}}},
      // A refused reload is not counted: it does not push the next one back.
      {"refusals are not counted",
       {{0s, true}, {1s, true}, {2s, true}, {30s, false}, {45s, false}, {60s, true}}},
      {"spread out, every one fits",
       {{0s, true}, {40s, true}, {80s, true}, {120s, true}, {160s, true}, {200s, true}}},
  };
  for (const auto& c : cases) {
    ReloadBudget budget;
    for (const Step& step : c.steps) {
      EXPECT_EQ(budget.fits(at(step.at)), step.fits) << c.name << " at " << step.at.count();
      EXPECT_EQ(budget.take(at(step.at)), step.fits) << c.name << " at " << step.at.count();
    }
  }
}

struct Page {
  std::string log_text() const { return testing::read_file(dir / "shell.log"); }

  TempDir dir;
  Log log{dir / "shell.log", -1, -1};
  PageLife life{log};
};

TEST(PageLife, EachEndIsLoggedWithItsReasonAndReloadedWithinTheBudget) {
  Page p;
  EXPECT_TRUE(p.life.ended("crashed", at(0s)));
  EXPECT_TRUE(p.life.ended("exceeded its memory limit", at(1s)));
  EXPECT_FALSE(p.life.dead());
  EXPECT_EQ(p.life.showing(), Showing::kShow);
  const std::string log = p.log_text();
  EXPECT_NE(log.find("Panel: its page's process ended (crashed) - loading the page again"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Panel: its page's process ended (exceeded its memory limit) - loading the "
                     "page again"),
            std::string::npos)
      << log;
  EXPECT_EQ(count(log, "\n"), 2u) << log;
}

TEST(PageLife, APageThatKeepsEndingIsGivenUpUntilAShowingIsAskedFor) {
  Page p;
  for (int end = 0; end < 3; ++end) EXPECT_TRUE(p.life.ended("crashed", at(end * 1s)));
  EXPECT_FALSE(p.life.ended("crashed", at(3s)));
  EXPECT_TRUE(p.life.dead());
  // The user asks within the same minute: the page is loaded again at once,
  // once; showings asked for while it loads are showings of that page.
  EXPECT_EQ(p.life.showing(), Showing::kReloadFirst);
  EXPECT_FALSE(p.life.dead());
  for (int ask = 0; ask < 5; ++ask) EXPECT_EQ(p.life.showing(), Showing::kShow);
  const std::string log = p.log_text();
  EXPECT_EQ(count(log, "its page's process ended (crashed)"), 4u) << log;
  EXPECT_EQ(count(log, "loading the page again"), 3u) << log;
  EXPECT_EQ(count(log,
                  "after 3 reloads within 60 s - given up: the panel stays hidden until a "
                  "showing is asked for"),
            1u)
      << log;
  EXPECT_EQ(count(log, "Panel: loading its page again for the showing asked for"), 1u) << log;
  EXPECT_EQ(count(log, "\n"), 5u) << log;
}

// The user's showings load the page outside the budget, so a page that ends
// again within the minute is given up again at once: each of its loads then
// follows a showing asked for, never its own end.
TEST(PageLife, ShowingsAskedForDoNotTakeFromTheBudget) {
  const struct {
    const char* name;
    std::chrono::milliseconds end_after_showing;
    bool reloaded;
  } cases[] = {
      {"within the minute of the last three reloads", 10s, false},
      {"once that minute is over", 61s, true},
  };
  for (const auto& c : cases) {
    Page p;
    for (int end = 0; end < 3; ++end) p.life.ended("crashed", at(end * 1s));
    p.life.ended("crashed", at(3s));
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(p.life.showing(), Showing::kReloadFirst) << c.name;
      EXPECT_EQ(p.life.ended("crashed", at(4s)), false) << c.name;
    }
    EXPECT_EQ(p.life.showing(), Showing::kReloadFirst) << c.name;
    EXPECT_EQ(p.life.ended("crashed", at(c.end_after_showing)), c.reloaded) << c.name;
    EXPECT_EQ(p.life.dead(), !c.reloaded) << c.name;
    EXPECT_EQ(count(p.log_text(), "for the showing asked for"), 4u) << c.name;
  }
}

TEST(PageLife, AnEndAfterTheMinuteIsReloadedAgain) {
  Page p;
  for (int end = 0; end < 3; ++end) EXPECT_TRUE(p.life.ended("crashed", at(end * 1s)));
  // No showing was asked for meanwhile: a later end finds room again.
  EXPECT_TRUE(p.life.ended("crashed", at(90s)));
  EXPECT_FALSE(p.life.dead());
  EXPECT_EQ(count(p.log_text(), "given up"), 0u) << p.log_text();
}

}  // namespace
}  // namespace corvanti
