/*
 * Tests PrefixTable lookup. An exact row beats any prefix, and among matching prefixes the longest
 * wins. Matching is case-sensitive, setting a name again replaces its row, and find() gives a null
 * pointer when no row matches.
 */
#include "common/prefix_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

TEST(PrefixTable, ExactRowsWinThenTheLongestPrefix) {
  PrefixTable<int> table;
  table.set("openai", 1);
  table.set_prefix("custom:", 2);
  table.set_prefix("custom:long:", 3);
  table.set_prefix("c", 4);
  table.set("custom:exact", 5);
  struct Case {
    const char* name;
    int value;  // 0: no row
  };
  // "custom" is shorter than "custom:", so only "c" matches it. "openai2" has no exact row and no
  // matching prefix, and "" matches nothing.
  const Case cases[] = {
      {"openai", 1},        {"openai2", 0},      {"OpenAI", 0}, {"custom:x", 2}, {"custom:", 2},
      {"custom:long:x", 3}, {"custom:exact", 5}, {"claude", 4}, {"custom", 4},   {"", 0},
      {"Custom:x", 0},
  };
  for (const Case& c : cases) {
    const int* found = table.find(c.name);
    EXPECT_EQ(found ? *found : 0, c.value) << c.name;
  }
}

TEST(PrefixTable, SettingAgainReplacesTheRow) {
  PrefixTable<std::string> table;
  table.set("b", "one");
  table.set("a", "two");
  table.set("b", "three");
  table.set_prefix("p:", "four");
  table.set_prefix("p:", "five");
  EXPECT_EQ(*table.find("b"), "three");
  EXPECT_EQ(*table.find("p:x"), "five");
  // The b set twice appears once, listed after a even though b was set first.
  EXPECT_EQ(table.exact_names(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kiv
