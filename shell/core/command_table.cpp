#include <array>

#include "shell/core/commands.hpp"

namespace corvanti {
namespace {

constexpr ArgSpec kConfigArgs[] = {{"config", ArgType::kAny}};
constexpr ArgSpec kSettingsArgs[] = {{"settings", ArgType::kAny}};
constexpr ArgSpec kPinnedArgs[] = {{"pinned", ArgType::kBoolean}};
constexpr ArgSpec kUrlArgs[] = {{"url", ArgType::kString}};

constexpr std::array<CommandSpec, 10> kCommands{{
    {"start_gesture_control", kConfigArgs, CommandThread::kAsync},
    {"stop_gesture_control", {}, CommandThread::kUi},
    {"is_gesture_control_running", {}, CommandThread::kUi},
    {"get_settings", {}, CommandThread::kUi},
    {"save_settings", kSettingsArgs, CommandThread::kUi},
    {"get_log_path", {}, CommandThread::kUi},
    {"set_panel_pinned", kPinnedArgs, CommandThread::kUi},
    {"hide_panel", {}, CommandThread::kUi},
    {"open_url", kUrlArgs, CommandThread::kAsync},
    {"quit_app", {}, CommandThread::kUi, false},
}};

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
