// The panel's first showing waits for its page: a window mapped before the
// page has loaded and drawn the settings shows an empty card, then the
// defaults, for a moment. The wait is bounded, so that a page that never
// loads, or whose start fails, still gets its panel shown.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

#include "shell/core/log.hpp"
#include "shell/core/main_loop.hpp"

namespace corvanti {

class ShowGate {
 public:
  // `show` carries a showing out; `context` runs the bound's timer (nullptr:
  // GLib's default one).
  ShowGate(GMainContext* context, std::chrono::milliseconds bound, const Log& log,
           std::function<void()> show);
  ShowGate(const ShowGate&) = delete;  // its timer holds `this`
  ShowGate& operator=(const ShowGate&) = delete;

  // A showing: carried out now once the page is ready; before that, held
  // until the page is ready or `bound` after the first held request, whichever
  // comes first. Requests while one is held add nothing: one showing follows.
  void request();
  // The page has drawn itself with the settings: a held showing happens now,
  // later ones at once.
  void page_ready();
  // A hiding (the close button, Quit) wins over a held showing: it is dropped.
  void drop();
  // The page's process ended: the page is loaded again and draws itself
  // anew, so showings wait for it again as the first one did. A showing held
  // now stays held, within its bound.
  void page_lost() { open_ = ready_ = false; }

  // Showings go through at once: the page is ready, or the bound let one
  // through without it.
  bool open() const { return open_; }
  // The page has drawn itself and said so; until then it takes no input.
  bool ready() const { return ready_; }
  bool holding() const { return held_; }

 private:
  void release();

  GMainContext* context_;
  std::chrono::milliseconds bound_;
  const Log& log_;
  std::function<void()> show_;
  bool open_ = false;
  bool ready_ = false;
  bool held_ = false;
  LoopSource deadline_;
};

}  // namespace corvanti
