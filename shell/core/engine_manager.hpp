// Starts, watches and stops the engine process: the embedded interpreter
// from the resources folder running the entry script with the ten flags.
// Everything runs on the main loop of the UI thread's context: its waits are
// timers, the engine's output is read as it comes, and no call blocks for
// long (only a quit waits out the engine's grace).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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
  // The engine's entry script takes the stop signals over as it starts and
  // lets them in: until then they wait (see engine_stop_signals). Off for a
  // stand-in interpreter that never lets them in.
  bool stop_signals_wait_for_script = true;
};

// What runs the engine: the interpreter and the entry script it is given.
struct EnginePaths {
  std::filesystem::path interpreter;
  std::filesystem::path script;
};

// `uname -m`, or "unknown" when it cannot be run.
std::string detect_architecture();

// A start waits this long before it looks for the interpreter, and this long
// after the spawn before it checks that the engine is still running.
inline constexpr std::chrono::milliseconds kSettleBeforeSearch{100};
inline constexpr std::chrono::milliseconds kSettleAfterSpawn{500};

// Engine output as it goes into the log: lines longer than this are cut and
// marked, and past this many lines a second the rest is only counted.
inline constexpr std::size_t kEngineLineLimit = 4096;
inline constexpr int kEngineLinesPerSecond = 100;
inline constexpr std::string_view kEngineLineCutMark = " [line cut at 4096 bytes]";

class EngineManager {
 public:
  // Every call comes from the thread that runs `ui`'s context. `held_keys`,
  // when given, lets go of what an engine that had to be killed held.
  EngineManager(AppState& state, const Log& log, UiThread& ui, PanelWindow& panel, Clock& clock,
                Spawner& spawner, EngineOptions options = {}, HeldKeys* held_keys = nullptr);
  // Kills the engine and whatever is still stopping (tests and orderly
  // teardown; the real quit leaves through stop_and_wait and _exit).
  ~EngineManager();
  EngineManager(const EngineManager&) = delete;
  EngineManager& operator=(const EngineManager&) = delete;

  // start_gesture_control. Answers later, from the main loop, through `done`
  // (about 600 ms on; a start that comes while another is on its way waits
  // its turn). Success: "Gesture control started successfully with PID: n".
  void start(const Json& config, std::function<void(Answer)> done);
  // stop_gesture_control: "Stopped successfully" or "No process running". It
  // also cancels the starts on their way.
  Answer stop();
  // is_gesture_control_running. Logs only when it finds that the engine
  // ended without letting go of its input (the release that follows).
  bool is_running();
  // The tray's "stop": stops a running or starting engine, answers nothing.
  void stop_engine_process();
  // Quit: stops the engine like stop_engine_process, then waits until it has
  // ended (at most the grace and a little more), so that nothing is left
  // running or held when the shell exits.
  void stop_and_wait();

  // The interpreter and the entry script, or the error text (already logged).
  std::variant<EnginePaths, std::string> find_engine_paths();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace corvanti
