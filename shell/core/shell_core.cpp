#include "shell/core/shell_core.hpp"

namespace corvanti {

ShellOptions ShellOptions::from_environment() {
  ShellOptions options;
  options.log_file = Log::default_path();
  options.settings_file = SettingsStore::default_path();
  return options;
}

Shell::Shell(ShellPorts ports, ShellOptions options)
    : ports_(ports),
      options_(std::move(options)),
      log_(options_.log_file, options_.out_fd, options_.err_fd),
      settings_(options_.settings_file, log_),
      engine_(state_, log_, ports_.ui, ports_.panel, ports_.clock, ports_.spawner, options_.engine,
              ports_.held_keys),
      commands_(CommandContext{state_, log_, settings_, engine_, ports_.ui, ports_.panel,
                               ports_.spawner, ports_.exit}) {}

Shell::~Shell() = default;

void Shell::log_start_banner() {
  log_.info(kLogRule);
  log_.info("    CORVANTI AI APPLICATION STARTING    ");
  log_.info(kLogRule);
  const std::string line = "📝 Log file location: " + quoted_form(log_.path()) + "\n";
  log_.console_note(line);
}

bool Shell::start_instance_listener(std::function<void()> raise_panel) {
  listener_ =
      std::make_unique<InstanceListener>(log_, std::move(raise_panel), options_.instance_port);
  return listener_->start();
}

void Shell::quit() {
  engine_.stop_and_wait();
  ports_.exit.exit(0);
}

}  // namespace corvanti
