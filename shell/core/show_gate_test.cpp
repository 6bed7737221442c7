#include "shell/core/show_gate.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "shell/core/test_support.hpp"

namespace corvanti {
namespace {

using namespace std::chrono_literals;
using testing::FakeUi;
using testing::TempDir;

// A gate on a loop the test turns, counting its showings.
struct Gated {
  explicit Gated(std::chrono::milliseconds bound)
      : gate(ui.context(), bound, log, [this] { ++shown; }) {}
  std::string log_text() const { return testing::read_file(dir / "shell.log"); }

  TempDir dir;
  Log log{dir / "shell.log", -1, -1};
  FakeUi ui;
  int shown = 0;
  ShowGate gate;

  // Turns the loop until the gate's bound has shown the panel (or long after).
  void wait_for_the_bound() {
    for (int turns = 0; shown == 0 && turns < 10000; ++turns) {
      ui.turn();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// Long enough never to pass within a test that does not wait for it.
constexpr auto kNever = 3600s;

TEST(ShowGate, ShowingsBeforeThePageIsReadyWaitForItAndBecomeOne) {
  Gated g(kNever);
  g.gate.request();
  g.gate.request();
  g.gate.request();
  g.ui.run_pending();
  EXPECT_EQ(g.shown, 0);
  EXPECT_TRUE(g.gate.holding());

  g.gate.page_ready();
  EXPECT_EQ(g.shown, 1);
  EXPECT_TRUE(g.gate.open());
  EXPECT_FALSE(g.gate.holding());

  // The page may say so again (each opening): nothing more is shown.
  g.gate.page_ready();
  EXPECT_EQ(g.shown, 1);
  // Later showings happen at once.
  g.gate.request();
  EXPECT_EQ(g.shown, 2);
}

TEST(ShowGate, AReadyPageLetsTheFirstShowingThroughAtOnce) {
  Gated g(kNever);
  g.gate.page_ready();
  EXPECT_EQ(g.shown, 0);
  g.gate.request();
  EXPECT_EQ(g.shown, 1);
}

TEST(ShowGate, AHidingWinsOverAHeldShowing) {
  Gated g(kNever);
  g.gate.request();
  g.gate.drop();
  EXPECT_FALSE(g.gate.holding());
  g.gate.page_ready();
  g.ui.run_pending();
  EXPECT_EQ(g.shown, 0);
  // Asked again afterwards, it shows.
  g.gate.request();
  EXPECT_EQ(g.shown, 1);
}

TEST(ShowGate, APageThatNeverGetsReadyStillGetsItsPanelShown) {
  Gated g(1ms);
  g.gate.request();
  g.gate.request();
  g.wait_for_the_bound();
  EXPECT_EQ(g.shown, 1);
  EXPECT_TRUE(g.gate.open());
  EXPECT_NE(g.log_text().find("Panel page not ready after 1 ms - showing the panel as it is"),
            std::string::npos)
      << g.log_text();

  // A page that gets ready late adds no showing; later ones come at once.
  g.gate.page_ready();
  g.ui.run_pending();
  EXPECT_EQ(g.shown, 1);
  g.gate.request();
  EXPECT_EQ(g.shown, 2);
}

TEST(ShowGate, ADroppedShowingLeavesNoDeadlineBehind) {
  Gated g(1ms);
  g.gate.request();
  g.gate.drop();
  std::this_thread::sleep_for(20ms);
  g.ui.run_pending();
  EXPECT_EQ(g.shown, 0);
  EXPECT_FALSE(g.gate.open());
  EXPECT_EQ(g.log_text().find("not ready"), std::string::npos);
}

// The page's process ended and the page loads again: it is as at the start.
TEST(ShowGate, AfterThePageIsLostShowingsWaitForItAgain) {
  Gated g(kNever);
  g.gate.page_ready();
  g.gate.request();
  EXPECT_EQ(g.shown, 1);

  g.gate.page_lost();
  EXPECT_FALSE(g.gate.open());
  g.gate.request();
  g.gate.request();
  g.ui.run_pending();
  EXPECT_EQ(g.shown, 1);
  EXPECT_TRUE(g.gate.holding());
  g.gate.page_ready();
  EXPECT_EQ(g.shown, 2);
  g.gate.request();
  EXPECT_EQ(g.shown, 3);

  // Lost with nothing asked for: the page's word adds no showing.
  g.gate.page_lost();
  g.gate.page_ready();
  EXPECT_EQ(g.shown, 3);
  EXPECT_TRUE(g.gate.open());
}

TEST(ShowGate, AShowingHeldWhenThePageIsLostStaysOneShowing) {
  Gated g(kNever);
  g.gate.request();
  g.gate.page_lost();
  g.gate.request();
  EXPECT_TRUE(g.gate.holding());
  g.gate.page_ready();
  EXPECT_EQ(g.shown, 1);
  g.gate.page_ready();
  EXPECT_EQ(g.shown, 1);
}

TEST(ShowGate, ALostPageStillGetsItsPanelShownWithinTheBound) {
  Gated g(1ms);
  g.gate.page_ready();
  g.gate.page_lost();
  g.gate.request();
  EXPECT_EQ(g.shown, 0);
  g.wait_for_the_bound();
  EXPECT_EQ(g.shown, 1);
  EXPECT_TRUE(g.gate.open());
  EXPECT_NE(g.log_text().find("Panel page not ready after 1 ms"), std::string::npos)
      << g.log_text();
}

TEST(ShowGate, AHidingAfterThePageIsLostDropsTheHeldShowing) {
  Gated g(1ms);
  g.gate.page_ready();
  g.gate.page_lost();
  g.gate.request();
  g.gate.drop();
  std::this_thread::sleep_for(20ms);
  g.ui.run_pending();
  g.gate.page_ready();
  EXPECT_EQ(g.shown, 0);
}

// Input reaches only a page that has said it is ready: a showing the bound let
// through does not make it so, and a lost page is not ready until it says so
// again.
TEST(ShowGate, OnlyThePagesOwnWordMakesItReady) {
  Gated g(1ms);
  EXPECT_FALSE(g.gate.ready());
  g.gate.request();
  g.wait_for_the_bound();
  EXPECT_TRUE(g.gate.open());
  EXPECT_FALSE(g.gate.ready());
  g.gate.page_ready();
  EXPECT_TRUE(g.gate.ready());

  g.gate.page_lost();
  EXPECT_FALSE(g.gate.ready());
  g.gate.request();
  g.gate.drop();
  EXPECT_FALSE(g.gate.ready());
  g.gate.page_ready();
  EXPECT_TRUE(g.gate.ready());
  EXPECT_EQ(g.shown, 1);
}

}  // namespace
}  // namespace corvanti
