// The panel's page runs in WebKit's own process, which can end under the
// shell (a crash, the out-of-memory killer). After each end the page is
// loaded again, at most kMostPageReloads times within kPageReloadWindow: a
// page that dies as soon as it loads is not reloaded without end. Past that
// the page is given up for dead and the panel stays hidden rather than show
// an empty card, until the user asks for the panel: a showing asked for
// loads the page again at once. The budget bounds only the reloads that
// follow the page's own ends; the user's showings are bounded by the user.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "shell/core/log.hpp"

namespace corvanti {

inline constexpr std::size_t kMostPageReloads = 3;
inline constexpr std::chrono::seconds kPageReloadWindow{60};

// Whether a reload fits: at most kMostPageReloads within any
// kPageReloadWindow. Only the last few reloads are kept, in a ring.
class ReloadBudget {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Counts a reload at `now` when it fits; answers whether it did.
  bool take(Instant now);
  // Whether a reload at `now` would fit.
  bool fits(Instant now) const;

 private:
  std::array<Instant, kMostPageReloads> reloads_{};
  std::size_t taken_ = 0;  // up to the ring's size
  std::size_t next_ = 0;   // the oldest once the ring is full
};

class PageLife {
 public:
  using Instant = ReloadBudget::Instant;
  enum class Showing {
    kShow,         // the page lives: the show gate decides
    kReloadFirst,  // it was given up: it is loaded again for this showing
  };

  explicit PageLife(const Log& log) : log_(log) {}

  // The page's process ended for `reason` ("crashed"): one log line, and
  // whether the page is to be loaded again. A successful load does not
  // refill the budget: a page that dies a while after each load would
  // otherwise be reloaded for ever.
  bool ended(std::string_view reason, Instant now);
  // A showing is asked for. A given-up page is loaded again for it, outside
  // the budget: should it end again within the minute, it is given up again
  // at that end.
  Showing showing();
  bool dead() const { return dead_; }

 private:
  const Log& log_;
  ReloadBudget budget_;
  bool dead_ = false;
};

}  // namespace corvanti
