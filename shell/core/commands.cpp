#include "shell/core/commands.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "shell/core/main_loop.hpp"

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

struct CommandDispatcher::Impl {
  explicit Impl(CommandContext context) : c(context) {}
  CommandContext c;
  // Openers nobody waits for, reaped from the main loop so none stays a
  // zombie.
  std::vector<pid_t> openers;
  LoopSource reaper;

  void reap_later(pid_t pid) {
    openers.push_back(pid);
    if (reaper) return;
    reaper = LoopSource::timeout(c.ui.context(), std::chrono::milliseconds(200), [this] {
      std::erase_if(openers, [](pid_t opener) {
        int status = 0;
        pid_t result;
        do {
          result = ::waitpid(opener, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        return result != 0;
      });
      if (!openers.empty()) return true;
      reaper.reset();
      return false;
    });
  }

  Answer open_url(const std::string& url) {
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
    reap_later(pid);
    c.log.success("Successfully opened URL: " + url);
    return Answer::success("Opened URL: " + url);
  }

  // Answers later, always through the UI thread's queue.
  void run_async(std::string_view name, const Json& args, Reply reply) {
    UiThread& ui = c.ui;
    auto answer_later = [&ui, reply = std::move(reply)](Answer answer) {
      ui.post([reply, answer = std::move(answer)] { reply(answer); });
    };
    if (name == "start_gesture_control") {
      c.engine.start(args.at("config"), std::move(answer_later));
      return;
    }
    answer_later(open_url(args.at("url").get<std::string>()));
  }

  // Synchronous commands; quit_app does not come back in production.
  std::optional<Answer> run_sync(std::string_view name, const Json& args) {
    if (name == "stop_gesture_control") return c.engine.stop();
    if (name == "is_gesture_control_running") return Answer::success(c.engine.is_running());
    if (name == "get_settings") return Answer::success(c.settings.get());
    if (name == "save_settings") return c.settings.save(args.at("settings"));
    if (name == "get_log_path") return Answer::success(c.log.get_log_path());
    if (name == "set_panel_pinned") {
      c.state.set_pinned(args.at("pinned").get<bool>());
      return Answer::success(nullptr);
    }
    if (name == "hide_panel") {
      (void)c.panel.hide();
      return Answer::success(nullptr);
    }
    // quit_app
    c.log.info("Quit requested from the panel");
    c.engine.stop_and_wait();
    c.exit.exit(0);
    return std::nullopt;
  }
};

CommandDispatcher::CommandDispatcher(CommandContext context)
    : impl_(std::make_unique<Impl>(context)) {}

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
    if (auto answer = impl_->run_sync(spec->name, args)) reply(std::move(*answer));
    return;
  }
  impl_->run_async(spec->name, args, std::move(reply));
}

}  // namespace corvanti
