#include "shell/core/commands.hpp"

#include <sys/wait.h>

#include <cerrno>

namespace corvanti {
namespace {

// The argument error, or nothing when every argument decodes.
std::optional<std::string> check_args(const CommandSpec& command, const Json& args) {
  for (const ArgSpec& arg : command.args) {
    const std::string prefix = "invalid args `" + std::string(arg.name) + "` for command `" +
                               std::string(command.name) + "`: ";
    const auto it = args.is_object() ? args.find(arg.name) : args.end();
    if (!args.is_object() || it == args.end()) {
      return prefix + "missing required key " + std::string(arg.name);
    }
    if (arg.type == ArgType::kBoolean && !it->is_boolean()) {
      return prefix + "expected a boolean, got " + std::string(json_kind(*it));
    }
    if (arg.type == ArgType::kString && !it->is_string()) {
      return prefix + "expected a string, got " + std::string(json_kind(*it));
    }
  }
  return std::nullopt;
}

}  // namespace

void Openers::reap_later(pid_t pid) {
  pids_.push_back(pid);
  if (reaper_) return;
  reaper_ = LoopSource::timeout(ui_.context(), std::chrono::milliseconds(200), [this] {
    std::erase_if(pids_, [](pid_t opener) {
      int status = 0;
      pid_t result;
      do {
        result = ::waitpid(opener, &status, WNOHANG);
      } while (result < 0 && errno == EINTR);
      return result != 0;
    });
    if (!pids_.empty()) return true;
    reaper_.reset();
    return false;
  });
}

CommandDispatcher::CommandDispatcher(CommandContext context)
    : work_{context, Openers(context.ui)} {}

CommandDispatcher::~CommandDispatcher() = default;

void CommandDispatcher::invoke(std::string_view command, const Json& args, Reply reply) {
  const CommandSpec* spec = find_command(command);
  if (spec == nullptr) {
    reply(Answer::failure("command " + std::string(command) + " not found"));
    return;
  }
  if (auto error = check_args(*spec, args)) {
    reply(Answer::failure(std::move(*error)));
    return;
  }
  if (spec->thread == CommandThread::kUi) {
    spec->handler(work_, args, std::move(reply));
    return;
  }
  // Answers later, always through the UI thread's queue.
  UiThread& ui = work_.shell.ui;
  spec->handler(work_, args, [&ui, reply = std::move(reply)](Answer answer) {
    ui.post([reply, answer = std::move(answer)] { reply(answer); });
  });
}

}  // namespace corvanti
