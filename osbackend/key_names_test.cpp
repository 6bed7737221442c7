#include "osbackend/key_names.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace osbackend {
namespace {

struct NameCase {
  const char* name;
  unsigned long keysym;
};

TEST(KeyNames, NamesTheEngineSends) {
  const NameCase cases[] = {
      {"left", XK_Left}, {"right", XK_Right}, {"up", XK_Up},          {"down", XK_Down},
      {"=", XK_equal},   {"-", XK_minus},     {"ctrl", XK_Control_L},
  };
  for (const NameCase& c : cases) EXPECT_EQ(keysym_for_name(c.name), c.keysym) << c.name;
}

TEST(KeyNames, OtherNamesAndCharacters) {
  const NameCase cases[] = {
      {"Left", XK_Left},  // long names ignore case
      {"CTRL", XK_Control_L},
      {"ctrlright", XK_Control_R},
      {"enter", XK_Return},
      {"\n", XK_Return},
      {"pgdn", XK_Next},
      {"f1", XK_F1},
      {"F12", XK_F12},
      {"f24", XK_F24},
      {"a", XK_a},  // one character is itself, case kept
      {"A", XK_A},
      {"+", XK_plus},
      {" ", XK_space},
      {"\xc3\xa9", XK_eacute},         // é, Latin-1
      {"\xe2\x82\xac", 0x010020ACUL},  // €, Unicode keysym
  };
  for (const NameCase& c : cases) EXPECT_EQ(keysym_for_name(c.name), c.keysym) << c.name;
}

TEST(KeyNames, UnknownNamesGiveNoSymbol) {
  const char* unknown[] = {"",     "foo", "f0", "f25", "f01", "leftt", "\x01", "\x7f",
                           "\xc3",  // cut UTF-8
                           "\xff", "ab"};
  for (const char* name : unknown) EXPECT_EQ(keysym_for_name(name), 0UL) << name;
}

TEST(KeyNames, QuotedNamesShowControlCharactersAsEscapes) {
  EXPECT_EQ(quoted_key_name("left"), "'left'");
  EXPECT_EQ(quoted_key_name("a\nb\x1b"), "'a\\x0ab\\x1b'");
}

}  // namespace
}  // namespace osbackend
