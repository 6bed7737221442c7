#include "shell/core/page_life.hpp"

#include <string>
#include <utility>

namespace corvanti {

bool ReloadBudget::fits(Instant now) const {
  return taken_ < reloads_.size() || now - reloads_[next_] >= kPageReloadWindow;
}

bool ReloadBudget::take(Instant now) {
  if (!fits(now)) return false;
  reloads_[next_] = now;
  next_ = (next_ + 1) % reloads_.size();
  if (taken_ < reloads_.size()) ++taken_;
  return true;
}

bool PageLife::ended(std::string_view reason, Instant now) {
  const std::string ended = "its page's process ended (" + std::string(reason) + ")";
  if (budget_.take(now)) {
    dead_ = false;
    log_.log_error("Panel", ended + " - loading the page again");
    return true;
  }
  dead_ = true;
  log_.log_error("Panel", ended + " after " + std::to_string(kMostPageReloads) +
                              " reloads within " + std::to_string(kPageReloadWindow.count()) +
                              " s - given up: the panel stays hidden until a showing is asked "
                              "for, which loads the page again");
  return false;
}

PageLife::Showing PageLife::showing() {
  if (!std::exchange(dead_, false)) return Showing::kShow;
  log_.info("Panel: loading its page again for the showing asked for");
  return Showing::kReloadFirst;
}

}  // namespace corvanti
