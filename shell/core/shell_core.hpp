// The desktop shell's whole logic, without a window: debug log, settings
// store, engine process manager, the page's commands and the single-instance
// channel.
//
// How a desktop adapter plugs in:
//  1. main(): corvanti::ignore_sigpipe(); if corvanti::probe_running_instance()
//     answers shown(), print corvanti::kAlreadyRunningText and return 0.
//  2. Implement the ports of shell/core/ports.hpp: UiThread (post a task to
//     the GTK main loop, whose context also runs the core's timers and
//     reads), HeldKeys (the X server's key state), PanelWindow (show, hide, centre, front,
//     visibility, emit an event to the page); take system_clock(), posix_spawner() and
//     immediate_exit() for the rest.
//  3. Build one corvanti::Shell with those ports and ShellOptions::from_environment()
//     (set resources_dir to the folder holding python-embed/ and python/), then
//     call shell.log_start_banner().
//  4. Route every page invoke to shell.commands().invoke(name, args, reply)
//     on the UI thread; `reply` is always called on the UI thread and answers
//     the page's promise (ok: resolve with the JSON value; else reject with the
//     text). quit_app never replies: it stops the engine and calls
//     ProcessExit::exit(0).
//  5. Once the window exists: shell.start_instance_listener(raise) where
//     `raise` posts the centred showing of the panel to the UI thread.
//  6. Tray "stop": shell.engine().stop_engine_process(); tray "quit":
//     shell.quit(). The pinned flag and the auto-hide instant live in
//     shell.state().
//  7. Log through shell.log(); texts about the platform come from
//     shell/core/linux_texts.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "shell/core/app_state.hpp"
#include "shell/core/child_process.hpp"
#include "shell/core/commands.hpp"
#include "shell/core/engine_manager.hpp"
#include "shell/core/instance_listener.hpp"
#include "shell/core/json.hpp"
#include "shell/core/linux_texts.hpp"
#include "shell/core/log.hpp"
#include "shell/core/ports.hpp"
#include "shell/core/settings_store.hpp"

namespace corvanti {

struct ShellPorts {
  UiThread& ui;
  PanelWindow& panel;
  Clock& clock = system_clock();
  Spawner& spawner = posix_spawner();
  ProcessExit& exit = immediate_exit();
  // Lets go of what a killed engine held; nullptr without a display.
  HeldKeys* held_keys = nullptr;
};

struct ShellOptions {
  std::filesystem::path log_file;
  std::filesystem::path settings_file;
  std::uint16_t instance_port = kInstancePort;
  EngineOptions engine;
  int out_fd = 1;
  int err_fd = 2;

  // The log in the temporary folder, the settings in the home folder.
  static ShellOptions from_environment();
};

class Shell {
 public:
  Shell(ShellPorts ports, ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const Log& log() const { return log_; }
  AppState& state() { return state_; }
  SettingsStore& settings() { return settings_; }
  EngineManager& engine() { return engine_; }
  CommandDispatcher& commands() { return commands_; }

  // The three banner lines into the log, then the log file's place on the
  // console (standard output, then standard error; not into the file).
  void log_start_banner();
  // Starts the single-instance listener; `raise_panel` is called on the
  // listener's thread for each show request and must only post. False when
  // the port could not be had at once: the listener keeps trying.
  bool start_instance_listener(std::function<void()> raise_panel);
  // The port the listener holds; 0 before it listens.
  std::uint16_t instance_port() const { return listener_ ? listener_->port() : 0; }
  // Stops the engine (waiting out its grace) and ends the program with 0.
  void quit();

 private:
  ShellPorts ports_;
  ShellOptions options_;
  Log log_;
  AppState state_;
  SettingsStore settings_;
  EngineManager engine_;
  CommandDispatcher commands_;
  std::unique_ptr<InstanceListener> listener_;
};

}  // namespace corvanti
