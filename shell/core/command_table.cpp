#include <array>
#include <system_error>

#include "shell/core/commands.hpp"

namespace corvanti {
namespace {

using bridge::Command;

Answer open_url(CommandWork& work, const std::string& url) {
  const CommandContext& c = work.shell;
  // The page links to one place, the user guide. Any other address could
  // start whatever program the desktop registers for it.
  if (url != kGuideUrl) {
    c.log.log_error("Open", "Refused to open " + quoted_form(url) +
                                ": only the user guide's address is opened");
    return Answer::failure("Failed to open URL: only the user guide's address " +
                           std::string(kGuideUrl) + " can be opened");
  }
  c.log.info("Opening URL: " + url);
  SpawnRequest request;
  request.program = "xdg-open";
  request.search_path = true;
  request.args = {url};
  pid_t pid = -1;
  try {
    pid = c.spawner.spawn(request).pid;
  } catch (const std::system_error& error) {
    return Answer::failure("Failed to open URL: " + error.code().message());
  }
  work.openers.reap_later(pid);
  c.log.success("Successfully opened URL: " + url);
  return Answer::success("Opened URL: " + url);
}

// What each command of the contract runs, and where.
struct Handling {
  Command command;
  CommandThread thread;
  CommandHandler handler;
  bool answers = true;
};

constexpr Handling kHandlings[] = {
    {Command::kStartGestureControl, CommandThread::kAsync,
     [](CommandWork& work, const Json& args, Reply reply) {
       work.shell.engine.start(args.at("config"), std::move(reply));
     }},
    {Command::kStopGestureControl, CommandThread::kUi,
     [](CommandWork& work, const Json&, Reply reply) { reply(work.shell.engine.stop()); }},
    {Command::kIsGestureControlRunning, CommandThread::kUi,
     [](CommandWork& work, const Json&, Reply reply) {
       reply(Answer::success(work.shell.engine.is_running()));
     }},
    {Command::kGetSettings, CommandThread::kUi,
     [](CommandWork& work, const Json&, Reply reply) {
       reply(Answer::success(work.shell.settings.get()));
     }},
    {Command::kSaveSettings, CommandThread::kUi,
     [](CommandWork& work, const Json& args, Reply reply) {
       reply(work.shell.settings.save(args.at("settings")));
     }},
    {Command::kGetLogPath, CommandThread::kUi,
     [](CommandWork& work, const Json&, Reply reply) {
       reply(Answer::success(work.shell.log.get_log_path()));
     }},
    {Command::kSetPanelPinned, CommandThread::kUi,
     [](CommandWork& work, const Json& args, Reply reply) {
       work.shell.state.set_pinned(args.at("pinned").get<bool>());
       reply(Answer::success(nullptr));
     }},
    {Command::kHidePanel, CommandThread::kUi,
     [](CommandWork& work, const Json&, Reply reply) {
       (void)work.shell.panel.hide();
       reply(Answer::success(nullptr));
     }},
    {Command::kPageReady, CommandThread::kUi,
     [](CommandWork& work, const Json&, Reply reply) {
       (void)work.shell.panel.page_ready();
       reply(Answer::success(nullptr));
     }},
    {Command::kOpenUrl, CommandThread::kAsync,
     [](CommandWork& work, const Json& args, Reply reply) {
       reply(open_url(work, args.at("url").get<std::string>()));
     }},
    // Does not come back in production.
    {Command::kQuitApp, CommandThread::kUi,
     [](CommandWork& work, const Json&, Reply) {
       work.shell.log.info("Quit requested from the panel");
       work.shell.engine.stop_and_wait();
       work.shell.exit.exit(0);
     },
     false},
};

constexpr std::size_t kCount = bridge::kCommandContracts.size();
static_assert(std::size(kHandlings) == kCount, "one handling for each command of the contract");

// The contract's commands, each joined to its handling: a command without one
// does not compile.
constexpr std::array<CommandSpec, kCount> kCommands = [] {
  std::array<CommandSpec, kCount> table{};
  for (std::size_t i = 0; i < kCount; ++i) {
    const bridge::CommandContract& contract = bridge::kCommandContracts[i];
    const Handling* handling = nullptr;
    for (const Handling& candidate : kHandlings) {
      if (candidate.command == contract.command) handling = &candidate;
    }
    if (handling == nullptr) throw "a command of the contract has no handler";
    table[i] = {contract.name, contract.args, handling->thread, handling->answers,
                handling->handler};
  }
  return table;
}();

}  // namespace

std::span<const CommandSpec> command_table() {
  return kCommands;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace corvanti
