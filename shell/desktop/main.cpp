// corvanti_desktop: the tray program whose panel is the web page. It keeps the
// settings and starts and stops the gesture engine; all of that logic is the
// shell core's, wired here to GTK, WebKit and the tray.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/core/fd_io.hpp"
#include "shell/core/instance_lock.hpp"
#include "shell/core/instance_probe.hpp"
#include "shell/core/main_loop.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/desktop/camera_preflight.hpp"
#include "shell/desktop/desktop_panel.hpp"
#include "shell/desktop/panel_shape.hpp"
#include "shell/desktop/tray.hpp"
#include "shell/desktop/x_held_keys.hpp"
#include "vocabulary/bridge_contract.h"
#include "webview/webview.h"

std::span<const corvanti::webview::Asset> corvanti_page_assets();
std::span<const corvanti::webview::Asset> corvanti_tray_icons();

namespace {

using corvanti::Json;

// A whole number from 1 to `most` that the variable `name` sets, else nothing.
std::optional<unsigned> setting_number(const char* name, unsigned most) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  unsigned value = 0;
  const auto end = text + std::string_view(text).size();
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || value == 0 || value > most) return std::nullopt;
  return value;
}

// Tests run several shells side by side, each on its own port.
std::uint16_t instance_port(std::uint16_t fallback) {
  return static_cast<std::uint16_t>(
      setting_number("CORVANTI_INSTANCE_PORT", 65535).value_or(fallback));
}

// Tests on a loaded machine give the page longer than users wait.
std::chrono::milliseconds page_ready_bound() {
  const auto value = setting_number("CORVANTI_PAGE_READY_BOUND_MS", ~0U);
  return value ? std::chrono::milliseconds(*value) : corvanti::kPageReadyBound;
}

// The light pictogram when there is one: most tray bars are dark.
std::span<const unsigned char> tray_icon() {
  std::span<const unsigned char> found;
  for (const auto& asset : corvanti_tray_icons()) {
    if (asset.path == "/tray-icon-light.png") return asset.data;
    if (asset.path == "/tray-icon.png") found = asset.data;
  }
  return found;
}

// The camera check comes this long after start, once the panel is up.
constexpr std::chrono::milliseconds kCameraCheckDelay{500};

// How long a second copy waits for the first (which holds the lock) to
// answer: it may still be starting.
constexpr std::chrono::seconds kFirstCopyPatience{10};

// A standard descriptor that is not open would be taken by the next file the
// program opens, and console lines would land in that file.
void keep_standard_descriptors_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// A line for the console that never waits on it.
void say(int fd, std::string_view text) {
  corvanti::NonBlockingWriter(fd).write_some(std::string(text) + "\n");
}

// GLib's and GTK's own warnings go to standard error through the log's
// console, which never blocks, instead of GLib's blocking writer.
GLogWriterOutput write_glib_message(GLogLevelFlags level, const GLogField* fields, gsize count,
                                    gpointer data) {
  const char* domain = nullptr;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      domain = static_cast<const char*>(fields[i].value);
    }
  }
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  gchar* text = g_log_writer_format_fields(level, fields, count, FALSE);
  static_cast<const corvanti::Log*>(data)->console_note(std::string(text) + "\n",
                                                        corvanti::Log::Consoles::kStandardError);
  g_free(text);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

int main(int argc, char** argv) {
  keep_standard_descriptors_open();
  // Run by the engine's guard after the shell has gone: only the release, or
  // the guard's line about it.
  if (argc >= 2 && std::string_view(argv[1]) == corvanti::kReleaseStepWord) {
    return corvanti::run_release_step(std::vector<std::string_view>(argv + 2, argv + argc));
  }
  corvanti::ignore_sigpipe();
  // One optional argument, for tests only: let WebKit's WebDriver drive the page.
  const bool automation = argc > 1 && std::string_view(argv[1]) == "--automation";

  auto options = corvanti::ShellOptions::from_environment();
  options.instance_port = instance_port(options.instance_port);
  const std::uint16_t port = options.instance_port;
  // The lock decides which copy is first; the port only carries "show", and
  // only this user's copy is asked.
  corvanti::InstanceLock lock(corvanti::instance_lock_folder());
  using LockState = corvanti::InstanceLock::State;
  if (lock.state() == LockState::kHeldByAnother) {
    const corvanti::ProbeAnswer asked = corvanti::probe_running_instance(port, kFirstCopyPatience);
    if (asked.shown()) {
      say(STDOUT_FILENO, corvanti::kAlreadyRunningText);
      return 0;
    }
    // A second full copy would fight the first over the engine.
    say(STDERR_FILENO, asked.from == corvanti::ProbeAnswer::From::kAnotherUser
                           ? corvanti::kPortOfAnotherUserText
                           : corvanti::kUnreachableText);
    return 1;
  }
  // Without the lock, or with a lock that a cleaner took from a running copy
  // (which then still holds the port): a copy of this user's that answers on
  // the port runs. Another user's program there is only a program that holds
  // the port.
  const corvanti::ProbeAnswer probed = corvanti::probe_running_instance(port);
  if (probed.shown()) {
    say(STDOUT_FILENO, corvanti::kAlreadyRunningText);
    return 0;
  }

  g_set_prgname("corvanti_desktop");
  g_set_application_name("Corvanti AI Desktop");

  corvanti::GtkUiThread ui;
  corvanti::DesktopPanel panel;
  corvanti::XHeldKeys held_keys;
  corvanti::PanelProcessExit leave(panel);
  // The engine is spawned from this thread, the main one: the engine's
  // parent-death signal follows the thread that forked it.
  corvanti::Shell shell(
      corvanti::ShellPorts{.ui = ui, .panel = panel, .exit = leave, .held_keys = &held_keys},
      std::move(options));
  const corvanti::Log& log = shell.log();
  g_log_set_writer_func(&write_glib_message, const_cast<corvanti::Log*>(&log), nullptr);

  // Placing and keeping the panel above needs X11; under Wayland GTK goes
  // through XWayland.
  gdk_set_allowed_backends("x11");
  // Before the banner: a program that cannot start says so in one line.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    say(STDERR_FILENO,
        display && *display
            ? "Cannot open the X display " + corvanti::quoted_form(display) +
                  " - no X server runs there, or it does not let this user in"
            : std::string("Cannot open the X display: DISPLAY is not set - start this from a "
                          "desktop session (or under an X server)"));
    return 1;
  }

  shell.log_start_banner();
  if (probed.from == corvanti::ProbeAnswer::From::kAnotherUser) {
    log.info("Instance: the program on port " + std::to_string(port) + " is another user's (" +
             (probed.owner ? "user id " + std::to_string(*probed.owner)
                           : std::string("its user unknown")) +
             "), not a copy of this user's - this copy runs");
  }
  if (lock.state() == LockState::kUnavailable) {
    log.log_error("Instance", "Could not take the single-instance lock: " + lock.error());
  } else {
    // Only the one copy of this user tidies up: another one may be saving.
    shell.settings().remove_stale_temporaries();
  }

  corvanti::webview::WebView view(
      corvanti::webview::WindowConfig{
          .title = "Corvanti AI",
          .width = 380,
          .height = 620,
          .resizable = false,
          .decorated = false,
          .keep_above = true,
          .transparent = true,
          .ground = "#135274",
          .panel = true,
          .url = std::string(corvanti::bridge::kPageUrl),
          .automation = automation,
          .max_argument_depth = corvanti::kMaxSettingsDepth,
      },
      corvanti_page_assets());
  corvanti::shape_window_as_card(view.window(), corvanti::kCardCornerRadius);
  panel.attach(view, shell.state(), log, corvanti::system_clock(), page_ready_bound());

  view.bind([&shell](const std::string& command, const Json& args, corvanti::webview::Reply reply) {
    auto answer_to = std::make_shared<corvanti::webview::Reply>(std::move(reply));
    shell.commands().invoke(command, args, [answer_to](corvanti::Answer answer) {
      if (answer.ok) {
        answer_to->resolve(answer.value);
      } else {
        answer_to->reject(answer.error());
      }
    });
  });
  view.on_refused([&log](const std::string& uri) {
    log.info("Navigation outside the app refused: " + corvanti::quoted_form(uri));
  });
  view.on_loaded([&log](const std::string& uri) {
    log.info("Panel page loaded: " + corvanti::quoted_form(uri));
  });

  corvanti::Tray tray(tray_icon(), corvanti::TrayActions{
                                       .open = [&panel] { panel.raise_panel(); },
                                       .stop =
                                           [&shell, &panel, &log] {
                                             log.info("Stop requested from the tray menu");
                                             shell.engine().stop_engine_process();
                                             panel.emit("gesture-control-stopped", nullptr);
                                           },
                                       .quit =
                                           [&shell, &log] {
                                             log.info("Quit requested from the tray menu");
                                             shell.quit();
                                           },
                                   });

  // Ended by the session or a terminal: leave as Quit does, so that no engine
  // is left running behind the shell.
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          auto* shell_to_quit = static_cast<corvanti::Shell*>(data);
          shell_to_quit->log().info("Quit requested by a signal");
          shell_to_quit->quit();
          return G_SOURCE_REMOVE;
        },
        &shell);
  }

  // Set-up: the floating panel, the single-instance listener, the camera check.
  panel.make_window_a_panel();
  if (!shell.start_instance_listener([&panel] { panel.raise_panel(); })) {
    // Until the listener has the port (it tries again by itself), a second
    // launch cannot reach this copy: its panel shows now instead.
    panel.raise_panel();
  }
  const corvanti::LoopSource lock_refresh =
      corvanti::LoopSource::timeout(nullptr, corvanti::InstanceLock::kRefreshPeriod, [&lock, &log] {
        if (lock.refresh()) {
          log.info("Instance: the single-instance lock file was gone - made it again");
        }
        return true;
      });
  // On the main loop like the shell's other waits: nothing of it can outlive
  // the log it writes to (opening a device node does not block).
  const corvanti::LoopSource camera_check =
      corvanti::LoopSource::timeout(nullptr, kCameraCheckDelay, [&log] {
        corvanti::run_camera_preflight(log, "/dev", [] {});
        return false;
      });

  view.run();
  log.info("Application shut down normally");
  return 0;
}
