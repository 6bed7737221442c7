// osbackend_recorder [--display NAME]
//
// Prints "ready" once it listens, then one line per key or button event that
// reaches the X server ("key_down Control_L", "button_up 4"), as they arrive.
// On SIGINT, SIGTERM or SIGHUP it prints the events the server handled before
// the signal and exits 0. Exit 1 when it cannot listen.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "osbackend/raw_recorder.hpp"

namespace {

void print_from(const std::vector<osbackend::RawEvent>& events, std::size_t& printed) {
  for (; printed < events.size(); ++printed) {
    std::printf("%s\n", events[printed].line().c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string display_name;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--display" && i + 1 < argc) {
      display_name = argv[++i];
    } else {
      std::fprintf(stderr, "usage: osbackend_recorder [--display NAME]\n");
      return 2;
    }
  }

  // Signals are read from a descriptor so that the stop happens between two
  // reads of the connection, never inside Xlib.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::fprintf(stderr, "osbackend_recorder: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  try {
    osbackend::RawEventRecorder recorder(display_name);
    recorder.start();
    std::printf("ready\n");
    std::fflush(stdout);
    std::size_t printed = 0;
    for (;;) {
      pollfd fds[2] = {{recorder.fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        throw osbackend::X11Error(std::string("poll: ") + std::strerror(errno));
      }
      if (fds[1].revents & POLLIN) break;
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        throw osbackend::DisplayLost("the X server closed the connection");
      }
      print_from(recorder.collect(), printed);
    }
    const std::vector<osbackend::RawEvent> events = recorder.stop();
    print_from(events, printed);
  } catch (const osbackend::X11Error& e) {
    std::fprintf(stderr, "osbackend_recorder: %s\n", e.what());
    close(signal_fd);
    return 1;
  }
  close(signal_fd);
  return 0;
}
