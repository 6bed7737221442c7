#include "shell/core/main_loop.hpp"

#include <glib-unix.h>

#include <utility>

namespace corvanti {
namespace {

using Call = std::function<bool()>;

gboolean run_call(gpointer data) {
  return (*static_cast<Call*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean run_fd_call(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  return run_call(data);
}

void delete_call(gpointer data) {
  delete static_cast<Call*>(data);
}

}  // namespace

LoopSource::LoopSource(LoopSource&& other) noexcept
    : source_(std::exchange(other.source_, nullptr)) {}

LoopSource& LoopSource::operator=(LoopSource&& other) noexcept {
  if (this != &other) {
    reset();
    source_ = std::exchange(other.source_, nullptr);
  }
  return *this;
}

void LoopSource::reset() {
  if (GSource* source = std::exchange(source_, nullptr)) {
    // GLib keeps the callback alive while it runs, so a source may end itself.
    g_source_destroy(source);
    g_source_unref(source);
  }
}

LoopSource LoopSource::attach(GMainContext* context, GSource* source, GSourceFunc function,
                              Call call) {
  g_source_set_callback(source, function, new Call(std::move(call)), delete_call);
  g_source_attach(source, context);
  LoopSource handle;
  handle.source_ = source;
  return handle;
}

LoopSource LoopSource::timeout(GMainContext* context, std::chrono::milliseconds period, Call tick) {
  return attach(context, g_timeout_source_new(static_cast<guint>(period.count())), run_call,
                std::move(tick));
}

LoopSource LoopSource::readable(GMainContext* context, int fd, Call ready) {
  GSource* source =
      g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  // GLib calls a descriptor source's callback with the descriptor and condition.
  return attach(context, source, G_SOURCE_FUNC(run_fd_call), std::move(ready));
}

LoopSource LoopSource::idle(GMainContext* context, int priority, Call turn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  return attach(context, source, run_call, std::move(turn));
}

}  // namespace corvanti
