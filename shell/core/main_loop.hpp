// Timers and descriptor watches on a GLib main context: the shell's waits and
// reads run on its one main loop instead of a thread each.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace corvanti {

// One source attached to a main context, destroyed with this handle. The
// callback answers whether the source keeps going; it may destroy its own
// handle while it runs.
class LoopSource {
 public:
  LoopSource() = default;
  LoopSource(LoopSource&& other) noexcept;
  LoopSource& operator=(LoopSource&& other) noexcept;
  LoopSource(const LoopSource&) = delete;
  LoopSource& operator=(const LoopSource&) = delete;
  ~LoopSource() { reset(); }

  // Calls `tick` every `period` (nullptr context: the default one).
  static LoopSource timeout(GMainContext* context, std::chrono::milliseconds period,
                            std::function<bool()> tick);
  // Calls `ready` while `fd` is readable, at its end or on an error.
  static LoopSource readable(GMainContext* context, int fd, std::function<bool()> ready);
  // Calls `turn` whenever no source of a higher priority (a smaller number,
  // such as G_PRIORITY_DEFAULT_IDLE against GTK's drawing) has work.
  static LoopSource idle(GMainContext* context, int priority, std::function<bool()> turn);

  void reset();
  explicit operator bool() const { return source_ != nullptr; }

 private:
  static LoopSource attach(GMainContext* context, GSource* source, GSourceFunc function,
                           std::function<bool()> call);
  GSource* source_ = nullptr;
};

}  // namespace corvanti
