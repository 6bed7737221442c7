#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "shell/core/commands.hpp"

namespace corvanti {
namespace {

Json bridge_contract() {
  std::ifstream in(SHELL_BRIDGE_JSON);
  return Json::parse(in);
}

std::string type_word(ArgType type) {
  switch (type) {
    case ArgType::kAny:
      return "any";
    case ArgType::kBoolean:
      return "boolean";
    case ArgType::kString:
      return "string";
  }
  return "?";
}

// The page and the shell read one contract: every command with its arguments
// and their types, nothing more, nothing less.
TEST(CommandTable, MatchesThePageContract) {
  const Json contract = bridge_contract();
  std::map<std::string, std::map<std::string, std::string>> expected;
  for (const auto& [name, args] : contract.at("commands").items()) {
    for (const auto& [arg, type] : args.items()) expected[name][arg] = type.get<std::string>();
    expected.try_emplace(name);
  }
  std::map<std::string, std::map<std::string, std::string>> actual;
  for (const auto& command : command_table()) {
    auto& args = actual[std::string(command.name)];
    for (const auto& arg : command.args) args[std::string(arg.name)] = type_word(arg.type);
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(command_table().size(), contract.at("commands").size());
}

TEST(CommandTable, GuideAddressIsTheContractsOne) {
  EXPECT_EQ(kGuideUrl, bridge_contract().at("guide_url").get<std::string>());
}

TEST(CommandTable, OnlyStartAndOpenUrlRunOffTheUiThread) {
  for (const auto& command : command_table()) {
    const bool async = command.name == "start_gesture_control" || command.name == "open_url";
    EXPECT_EQ(command.thread == CommandThread::kAsync, async) << command.name;
    EXPECT_EQ(command.answers, command.name != "quit_app") << command.name;
  }
}

TEST(CommandTable, NamesMatchExactly) {
  EXPECT_NE(find_command("get_settings"), nullptr);
  EXPECT_EQ(find_command("Get_Settings"), nullptr);
  EXPECT_EQ(find_command("get_settings "), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
}

}  // namespace
}  // namespace corvanti
