// Starts, watches and stops the engine process: the embedded interpreter
// from the resources folder running the entry script with the ten flags.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "shell/core/app_state.hpp"
#include "shell/core/child_process.hpp"
#include "shell/core/json.hpp"
#include "shell/core/log.hpp"
#include "shell/core/ports.hpp"

namespace corvanti {

struct EngineOptions {
  // The resources folder as the desktop knows it. When empty, the folder
  // "Resources" beside the executable's folder is looked for.
  std::optional<std::filesystem::path> resources_dir;
  // The running program; empty means /proc/self/exe.
  std::optional<std::filesystem::path> executable;
  // How long a stopped engine may take to release its input and end before it
  // is killed.
  std::chrono::milliseconds stop_grace{1500};
};

struct PythonPaths {
  std::filesystem::path interpreter;
  std::filesystem::path script;
};

// `uname -m`, or "unknown" when it cannot be run.
std::string detect_architecture();

class EngineManager {
 public:
  EngineManager(AppState& state, const Log& log, UiThread& ui, PanelWindow& panel, Clock& clock,
                Spawner& spawner, EngineOptions options = {});
  // Ends the engine and every thread of this manager (tests and orderly
  // teardown; the real quit leaves through quit_and_wait and _exit).
  ~EngineManager();
  EngineManager(const EngineManager&) = delete;
  EngineManager& operator=(const EngineManager&) = delete;

  // start_gesture_control. Blocks for about 600 ms: run it off the
  // user-interface thread. Success: "Gesture control started successfully
  // with PID: n".
  Answer start(const Json& config);
  // stop_gesture_control: "Stopped successfully" or "No process running".
  Answer stop();
  // is_gesture_control_running. Never logs.
  bool is_running();
  // The tray's "stop": stops a running or starting engine, answers nothing.
  void stop_python_process();
  // Quit: stops the engine like stop_python_process, then waits until it has
  // ended (at most the grace and a little more), so that nothing is left
  // running or held when the shell exits.
  void stop_and_wait();

  // The interpreter and the entry script, or the error text (already logged).
  std::variant<PythonPaths, std::string> get_python_paths();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace corvanti
