#include "osbackend/x11_display.hpp"

#include <X11/extensions/XTest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "osbackend/xtest_input.hpp"

// Xlib's default I/O error handler, exported by libX11 (Xlibint.h).
extern "C" int _XDefaultIOError(Display* display);

namespace osbackend {

int handle_protocol_error(Display* display, XErrorEvent* error);
int handle_io_error(Display* display);

namespace {

// Xlib's error handlers are process-wide; ours act on our own connections and
// hand everything else to whatever handler was there before (Tk's, or Xlib's).
std::mutex g_registry_mutex;
std::vector<XDisplay*> g_displays;
XErrorHandler g_previous_error_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
std::once_flag g_handlers_installed;
std::atomic<bool> g_end_on_foreign_loss{false};

void install_handlers() {
  std::call_once(g_handlers_installed, [] {
    g_previous_error_handler = XSetErrorHandler(handle_protocol_error);
    g_previous_io_handler = XSetIOErrorHandler(handle_io_error);
  });
}

// Caller holds g_registry_mutex.
XDisplay* find_display(Display* display) {
  for (XDisplay* d : g_displays) {
    if (d->get() == display) return d;
  }
  return nullptr;
}

std::string describe_error(Display* display, const XErrorEvent& error) {
  char text[256] = {};
  XGetErrorText(display, error.error_code, text, sizeof text);
  return std::string(text) + ", request code " + std::to_string(error.request_code) + "." +
         std::to_string(error.minor_code);
}

// The display to open: `name`, or $DISPLAY when name is empty; nothing when
// neither names one.
std::optional<std::string> display_to_open(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  if (env == nullptr || *env == '\0') return std::nullopt;
  return std::string(env);
}

}  // namespace

int handle_protocol_error(Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(g_registry_mutex);
    if (XDisplay* ours = find_display(display)) {
      if (!ours->error_) ours->error_ = *error;
      return 0;
    }
  }
  return g_previous_error_handler ? g_previous_error_handler(display, error) : 0;
}

int handle_io_error(Display* display) {
  {
    std::lock_guard lock(g_registry_mutex);
    if (XDisplay* ours = find_display(display)) {
      ours->lost_ = true;
      return 0;
    }
  }
  // Another library's connection (Tk's, when its window was killed or the
  // server went away): Xlib ends the process once this returns. Our own
  // connections may still stand (a killed client is only that one), and
  // the server keeps a key held by a client that has gone: let go first.
  release_all_held_input();
  if (!g_end_on_foreign_loss && g_previous_io_handler != nullptr &&
      g_previous_io_handler != _XDefaultIOError) {
    return g_previous_io_handler(display);
  }
  // Xlib's own handler would end the process with exit(1) after a message
  // of its own; say it in one line instead.
  std::fprintf(stderr,
               "Error: lost the connection to X display '%s': a window was closed by force or "
               "the server went away\n",
               DisplayString(display));
  std::fflush(stderr);
  std::exit(1);
}

// Replaces Xlib's exit() after an I/O error on our connections: the
// connection is marked lost and the call that met the error returns.
void handle_io_exit(Display* /*display*/, void* self) {
  static_cast<XDisplay*>(self)->lost_ = true;
}

XDisplay::XDisplay(Key, Display* display, std::string name)
    : display_(display), name_(std::move(name)) {}

std::unique_ptr<XDisplay> XDisplay::open(const std::string& name) {
  install_handlers();

  const std::optional<std::string> shown = display_to_open(name);
  if (!shown) throw DisplayUnavailable("no X display: DISPLAY is not set");
  Display* display = XOpenDisplay(shown->c_str());
  if (display == nullptr) {
    throw DisplayUnavailable("cannot open X display '" + *shown + "'");
  }
  auto result = std::make_unique<XDisplay>(Key{}, display, DisplayString(display));
  XSetIOErrorExitHandler(display, handle_io_exit, result.get());
  {
    std::lock_guard lock(g_registry_mutex);
    g_displays.push_back(result.get());
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  result->has_xtest_ = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
  return result;
}

XDisplay::~XDisplay() {
  // Still registered while closing: a late error must not reach Xlib's
  // default handler, which would end the process.
  XCloseDisplay(display_);
  std::lock_guard lock(g_registry_mutex);
  g_displays.erase(std::remove(g_displays.begin(), g_displays.end(), this), g_displays.end());
}

void XDisplay::begin_trap() {
  std::lock_guard lock(g_registry_mutex);
  error_.reset();
}

void XDisplay::throw_if_lost() const {
  if (lost_) throw DisplayLost("lost the connection to X display '" + name_ + "'");
}

std::optional<std::string> XDisplay::sync_error() {
  throw_if_lost();
  XSync(display_, False);
  throw_if_lost();
  std::optional<XErrorEvent> error;
  {
    std::lock_guard lock(g_registry_mutex);
    error.swap(error_);
  }
  if (!error) return std::nullopt;
  return describe_error(display_, *error);
}

bool XDisplay::alive() {
  if (lost_) return false;
  pollfd p{ConnectionNumber(display_), POLLIN, 0};
  if (poll(&p, 1, 0) > 0) {
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      lost_ = true;
    } else if (p.revents & POLLIN) {
      // Readable with nothing to read: the server closed the connection.
      char byte = 0;
      if (recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) lost_ = true;
    }
  }
  return !lost_;
}

void XDisplay::check(const std::string& what) {
  if (auto error = sync_error()) throw X11Error(what + ": " + *error);
}

X11Connection::X11Connection(std::string display_name) : display_name_(std::move(display_name)) {}

X11Connection::~X11Connection() = default;

XDisplay& X11Connection::ensure_open() {
  if (display_ && !display_->alive()) display_.reset();
  if (!display_) display_ = XDisplay::open(display_name_);
  return *display_;
}

std::optional<std::string> display_problem(const std::string& name,
                                           std::chrono::duration<double> timeout) {
  const std::optional<std::string> to_open = display_to_open(name);
  if (!to_open) return "no display";
  const std::string& shown = *to_open;
  // A bare connection, not an XDisplay: the first XDisplay installs our
  // process-wide error handlers, and a probe should leave those alone.
  // A server that accepts the connection and never answers would keep
  // XOpenDisplay waiting for ever: it waits on its own thread, which is left
  // behind when the answer does not come in time.
  struct Probe {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> opened;
  };
  auto probe = std::make_shared<Probe>();
  std::thread([probe, shown] {
    Display* display = XOpenDisplay(shown.c_str());
    const bool opened = display != nullptr;
    if (opened) XCloseDisplay(display);
    std::lock_guard lock(probe->mutex);
    probe->opened = opened;
    probe->done.notify_all();
  }).detach();
  std::unique_lock lock(probe->mutex);
  if (!probe->done.wait_for(lock, timeout, [&] { return probe->opened.has_value(); })) {
    return "the display '" + shown + "' does not answer";
  }
  if (!*probe->opened) return "cannot connect to display '" + shown + "'";
  return std::nullopt;
}

void end_process_when_a_window_connection_is_lost() {
  install_handlers();
  // A toolkit that started after us put its handler in place of ours (Qt's
  // prints two lines of its own, then Xlib's exit): ours goes back on top.
  g_end_on_foreign_loss = true;
  const XIOErrorHandler previous = XSetIOErrorHandler(handle_io_error);
  if (previous != handle_io_error) g_previous_io_handler = previous;
}

std::shared_ptr<X11Connection> default_connection() {
  static const auto connection = std::make_shared<X11Connection>();
  return connection;
}

}  // namespace osbackend
