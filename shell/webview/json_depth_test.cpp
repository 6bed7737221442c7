#include <gtest/gtest.h>

#include <string>

#include "webview/webview.h"

namespace corvanti::webview {
namespace {

TEST(JsonNestingDepth, CountsBracketsOutsideStringsWithoutRecursion) {
  const struct {
    std::string text;
    std::size_t depth;
  } cases[] = {
      {"1", 0},
      {R"("[[[{{{")", 0},
      {"[]", 1},
      {R"({"a":[1,{"b":[]}]})", 4},
      {R"({"a":"x\"[[[","b":[]})", 2},
      {R"(["\\",[]])", 2},
      {"[[]][[[]]]", 3},
      {"]]]][", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text, 100), c.depth) << c.text;

  // A hostile message: far deeper than any stack; counting stops early.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_EQ(json_nesting_depth(deep, 66), 67u);
  EXPECT_EQ(json_nesting_depth(deep, 2'000'000), 1'000'000u);
}

}  // namespace
}  // namespace corvanti::webview
