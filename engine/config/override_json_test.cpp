#include "engine/config/override_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gestrix {
namespace {

TEST(OverrideJson, AcceptsWhatTheRuntimeAccepts) {
  const struct {
    std::string text;
    JsonKind kind;
  } cases[] = {
      {"{}", JsonKind::kObject},
      {" \t\r\n{\"a\": [1, {\"b\": null}], \"c\": -0.5e+3}\n", JsonKind::kObject},
      {"[]", JsonKind::kArray},
      {"\"x\"", JsonKind::kString},
      {"0", JsonKind::kInteger},
      {"-12", JsonKind::kInteger},
      {"1.5", JsonKind::kReal},
      {"1E9", JsonKind::kReal},
      {"NaN", JsonKind::kReal},
      {"-Infinity", JsonKind::kReal},
      {"true", JsonKind::kTrue},
      {"false", JsonKind::kFalse},
      {"null", JsonKind::kNull},
      {"{\"a\": NaN}", JsonKind::kObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_json_top_level(c.text).kind, c.kind);
  }
}

TEST(OverrideJson, RejectsWhatTheRuntimeRejects) {
  const char* cases[] = {
      "",
      "   ",
      "{",
      "{\"a\" 1}",
      "{\"a\": 1,}",
      "[1,]",
      "{'a': 1}",
      "{a: 1}",
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "\"abc",
      "\"a\\x\"",
      "\"\\u12G4\"",
      "tru",
      "nan",
      "[1] [2]",
      "{} x",
      "\"a\tb\"",
      "\xef\xbb\xbf{}",  // a byte-order mark
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_json_top_level(text), JsonError);
  }
}

TEST(OverrideJson, ErrorTellsWhere) {
  try {
    parse_json_top_level("{\n  \"a\": }");
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "Expecting value: line 2 column 8 (char 9)");
  }
}

TEST(OverrideJson, KeepsTopLevelMembersAndTexts) {
  const JsonTopLevel doc = parse_json_top_level(
      R"({"a": "keys", "b": 1, "a": "scroll", "\u0063": "\u006beys", "n": {"a": "keys"}})");
  ASSERT_EQ(doc.members.size(), 5u);
  EXPECT_EQ(doc.members[0].first, "a");
  EXPECT_EQ(doc.members[0].second, "keys");
  EXPECT_FALSE(doc.members[1].second.has_value());
  EXPECT_EQ(doc.members[2].second, "scroll");
  EXPECT_EQ(doc.members[3].first, "c");
  EXPECT_EQ(doc.members[3].second, "keys");
  EXPECT_FALSE(doc.members[4].second.has_value());  // nested objects are not members

  const JsonTopLevel list = parse_json_top_level(R"(["x", 2, ["y"], "z"])");
  EXPECT_EQ(list.texts, (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(parse_json_top_level(R"("caf\u00e9 \ud83d\ude00")").text, "café 😀");
}

TEST(OverrideJson, DeepNestingIsAnErrorNotACrash) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(parse_json_top_level(deep), JsonError);
  const std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(parse_json_top_level(ok).kind, JsonKind::kArray);
}

TEST(OverrideJson, Utf8Validation) {
  const struct {
    std::string bytes;
    std::optional<std::size_t> bad;
  } cases[] = {
      {"plain", std::nullopt},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", std::nullopt},
      {"ab\xff", 2},
      {"\xc0\xaf", 0},          // overlong
      {"x\xed\xa0\x80", 1},     // encoded surrogate
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xe2\x82", 0},          // cut short
      {"\x80", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(find_invalid_utf8(c.bytes), c.bad);
}

}  // namespace
}  // namespace gestrix
