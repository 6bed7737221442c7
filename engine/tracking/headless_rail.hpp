// A side rail without windows: it keeps what a rail would show and never
// asks to stop. It serves hosts and tests that run the engine without the
// Tk rail.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/ports.hpp"

namespace gestrix {

class HeadlessRail : public Rail {
 public:
  explicit HeadlessRail(int screen_width = 1920) : screen_width_(screen_width) {}

  void set_emoji(const std::string& emoji, RailSlot slot) override {
    (slot == RailSlot::kHand ? hand_ : swipe_) = emoji;
  }
  void set_active(bool active) override { active_ = active; }
  void after(int, std::function<void()> callback) override {
    timers_.push_back(std::move(callback));
  }
  bool stop_pressed() override { return false; }
  int screen_width() override { return screen_width_; }
  void pump() override {
    auto due = std::move(timers_);
    timers_.clear();
    for (auto& t : due) t();
  }
  void close() override { closed_ = true; }

  const std::string& hand() const { return hand_; }
  const std::string& swipe() const { return swipe_; }
  bool active() const { return active_; }
  bool closed() const { return closed_; }

 private:
  int screen_width_;
  std::string hand_, swipe_;
  bool active_ = false;
  bool closed_ = false;
  std::vector<std::function<void()>> timers_;
};

}  // namespace gestrix
