// The page's commands: names, arguments, the thread each runs on, and the
// dispatcher that routes an invoke to its handler and answers it.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/core/app_state.hpp"
#include "shell/core/child_process.hpp"
#include "shell/core/engine_manager.hpp"
#include "shell/core/json.hpp"
#include "shell/core/log.hpp"
#include "shell/core/ports.hpp"
#include "shell/core/settings_store.hpp"
#include "vocabulary/bridge_contract.h"

namespace corvanti {

enum class ArgType { kAny, kBoolean, kString };

struct ArgSpec {
  std::string_view name;
  ArgType type;
};

enum class CommandThread {
  kUi,     // runs within the invoke and answers before it returns
  kAsync,  // answers later from the main loop, posted to the UI thread
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  CommandThread thread;
  bool answers = true;  // quit_app never answers
};

// The ten commands, in the page contract's order.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// The one address open_url opens: the user guide, as the bridge contract
// names it for the page and the engine's launcher too.
using bridge::kGuideUrl;

// Receives a command's answer, always on the user-interface thread.
using Reply = std::function<void(Answer)>;

struct CommandContext {
  AppState& state;
  const Log& log;
  SettingsStore& settings;
  EngineManager& engine;
  UiThread& ui;
  PanelWindow& panel;
  Spawner& spawner;
  ProcessExit& exit;
};

class CommandDispatcher {
 public:
  explicit CommandDispatcher(CommandContext context);
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // Called on the user-interface thread with the command's name and its
  // argument object. Synchronous commands reply before this returns;
  // asynchronous ones reply later through UiThread::post. An unknown name or
  // an argument of the wrong type is rejected without running anything.
  void invoke(std::string_view command, const Json& args, Reply reply);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanti
