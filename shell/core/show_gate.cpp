#include "shell/core/show_gate.hpp"

#include <string>
#include <utility>

namespace corvanti {

ShowGate::ShowGate(GMainContext* context, std::chrono::milliseconds bound, const Log& log,
                   std::function<void()> show)
    : context_(context), bound_(bound), log_(log), show_(std::move(show)) {}

void ShowGate::request() {
  if (open_) {
    show_();
    return;
  }
  if (held_) return;
  held_ = true;
  deadline_ = LoopSource::timeout(context_, bound_, [this] {
    log_.info("Panel page not ready after " + std::to_string(bound_.count()) +
              " ms - showing the panel as it is");
    // Runs last: the showing may end this timer's handle.
    release();
    return false;
  });
}

void ShowGate::page_ready() {
  ready_ = true;
  if (open_) return;
  release();
}

void ShowGate::release() {
  open_ = true;
  deadline_.reset();
  if (std::exchange(held_, false)) show_();
}

void ShowGate::drop() {
  held_ = false;
  deadline_.reset();
}

}  // namespace corvanti
