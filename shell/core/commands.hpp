// The page's commands: the table of what each runs and on which thread, and
// the dispatcher that checks an invoke's arguments and routes it there.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app_state.hpp"
#include "shell/core/child_process.hpp"
#include "shell/core/engine_manager.hpp"
#include "shell/core/json.hpp"
#include "shell/core/log.hpp"
#include "shell/core/main_loop.hpp"
#include "shell/core/ports.hpp"
#include "shell/core/settings_store.hpp"
#include "vocabulary/bridge_contract.h"

namespace corvanti {

// A command's arguments, as the bridge contract gives them.
using ArgType = bridge::ArgType;
using ArgSpec = bridge::Arg;

enum class CommandThread {
  kUi,     // runs within the invoke and answers before it returns
  kAsync,  // answers later from the main loop, posted to the UI thread
};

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

// Programs started for the user and never waited for (the URL opener), reaped
// from the main loop so none stays a zombie.
class Openers {
 public:
  explicit Openers(UiThread& ui) : ui_(ui) {}
  Openers(const Openers&) = delete;  // its reaper holds `this`
  Openers& operator=(const Openers&) = delete;
  void reap_later(pid_t pid);

 private:
  UiThread& ui_;
  std::vector<pid_t> pids_;
  LoopSource reaper_;
};

// What a command's handler works on.
struct CommandWork {
  CommandContext shell;
  Openers openers;
};

// Runs a command whose arguments have been checked. A kUi command replies
// before it returns; a kAsync one may reply later, from any thread.
using CommandHandler = void (*)(CommandWork& work, const Json& args, Reply reply);

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  CommandThread thread = CommandThread::kUi;
  bool answers = true;  // quit_app never answers
  CommandHandler handler = nullptr;
};

// The contract's commands, by name, each with its handler.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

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
  CommandWork work_;
};

}  // namespace corvanti
