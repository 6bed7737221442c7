// One shell per user session: a second copy asks the first, over
// 127.0.0.1:47653, to show its panel, and exits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "shell/core/log.hpp"

namespace corvanti {

inline constexpr std::uint16_t kInstancePort = 47653;

// Sends "show" to a running copy. True when it answered "ok": the caller
// prints kAlreadyRunningText and ends with status 0. Every failure is false.
bool probe_running_instance(std::uint16_t port = kInstancePort);

inline constexpr std::string_view kAlreadyRunningText =
    "Corvanti AI is already running - asked it to show its panel";

// Answers show requests on its own thread. `on_show` is called on that
// thread for every "show" message and must only post work to the
// user-interface thread.
class InstanceListener {
 public:
  InstanceListener(const Log& log, std::function<void()> on_show,
                   std::uint16_t port = kInstancePort);
  // Stops the thread and closes the socket.
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Binds and starts the thread. False (and the "Instance" error logged) when
  // the port cannot be had; the shell runs on without a listener.
  bool start();
  // The bound port (useful when constructed with port 0).
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanti
