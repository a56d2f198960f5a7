/*
 * Tests SortedDict<K, V, P>, a map whose key listing is ordered by a priority computed from each
 * key and value (the key itself by default). Ties are broken by key in the same direction. popitem
 * and insertion positions follow insertion order instead. Stores, erases, update, |= and clear all
 * reorder the listing, but an edit made through find's pointer is only seen after update_priority.
 * Lookups that can fail return a Result carrying an error code and message.
 */
#include "common/sorted_dict.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kiv {
namespace {

using Keys = std::vector<std::string>;
using ByValue = SortedDict<std::string, int, int>;

// The priority is the stored value; the key is ignored.
ByValue::SortFunc by_value() {
  return [](const std::string&, const int& v) { return v; };
}

TEST(SortedDict, EqualPrioritiesAreOrderedByKeyInTheSameDirection) {
  // With reverse=true, priorities 3, 3, 1 descend, and the tie between b and c is also broken by
  // key descending, so c comes before b.
  ByValue d(by_value(), {{"b", 3}, {"a", 1}, {"c", 3}}, /*reverse=*/true);
  EXPECT_EQ(d.keys(), (Keys{"c", "b", "a"}));
  EXPECT_EQ(d.values(), (std::vector<int>{3, 3, 1}));

  // Ascending by default: a (1) first, then b and c, tied at 3, in key order.
  ByValue up(by_value(), {{"b", 3}, {"a", 1}, {"c", 3}});
  EXPECT_EQ(up.keys(), (Keys{"a", "b", "c"}));
  EXPECT_EQ(up.items(), (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 3}, {"c", 3}}));
}

TEST(SortedDict, DefaultPriorityIsTheKey) {
  SortedDict<std::string, int> d;
  // The values play no part here; keys sort as strings, c < m < x.
  d.set("m", 1);
  d.set("c", 2);
  d.set("x", 0);
  EXPECT_EQ(d.keys(), (Keys{"c", "m", "x"}));
}

TEST(SortedDict, StoresAndRemovalsReorder) {
  ByValue d(by_value());
  d.set("a", 5);
  d.set("b", 1);
  EXPECT_EQ(d.keys(), (Keys{"b", "a"}));
  // Storing again moves b from priority 1 to 9, past a's 5.
  d.set("b", 9);  // an existing key gets its new priority
  EXPECT_EQ(d.keys(), (Keys{"a", "b"}));
  EXPECT_TRUE(d.erase("a"));
  EXPECT_FALSE(d.erase("a"));
  EXPECT_EQ(d.keys(), (Keys{"b"}));
  // The two new keys tie at 0, below b's 9, and are ordered y then z by key.
  d.update({{"z", 0}, {"y", 0}});
  EXPECT_EQ(d.keys(), (Keys{"y", "z", "b"}));
  // |= merges like update, and b's new priority of -1 puts it first.
  d |= std::vector<std::pair<std::string, int>>{{"b", -1}};
  EXPECT_EQ(d.keys(), (Keys{"b", "y", "z"}));
  d.clear();
  EXPECT_TRUE(d.keys().empty());
  EXPECT_TRUE(d.empty());
}

TEST(SortedDict, PopitemTakesTheLastInsertedKeyNotTheLastSorted) {
  // Insertion order is a then b; sorted order by value is b (1) then a (100).
  ByValue d(by_value(), {{"a", 100}, {"b", 1}});
  d.set("a", 200);  // re-storing keeps a's insertion position
  // b is removed as the last inserted key, even though a now sorts last at 200.
  auto item = d.popitem();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, (std::pair<std::string, int>{"b", 1}));
  EXPECT_EQ(d.keys(), Keys{"a"});
  ASSERT_TRUE(d.popitem());
  // Popping an empty dictionary yields an error result, not a default pair.
  auto empty = d.popitem();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "popitem(): dictionary is empty");
}

TEST(SortedDict, PopSetdefaultAndLookups) {
  ByValue d(by_value(), {{"a", 1}});
  // For an existing key, setdefault returns the stored value and changes nothing; for a missing
  // key it stores the default and returns it.
  EXPECT_EQ(d.setdefault("a", 5), 1);
  EXPECT_EQ(d.setdefault("b", 0), 0);
  // b's priority 0 sorts it before a's 1.
  EXPECT_EQ(d.keys(), (Keys{"b", "a"}));
  // With a default, popping a missing key returns the default; without one it fails with
  // kNotFound, and the message is the key itself.
  EXPECT_EQ(d.pop("missing", 7), 7);
  auto missing = d.pop("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(missing.error().message, "missing");
  auto a = d.pop("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(d.keys(), Keys{"b"});
  // at returns a Result, while find returns a pointer that is null when the key is absent.
  EXPECT_EQ(d.at("b").value(), 0);
  EXPECT_FALSE(d.at("a"));
  EXPECT_EQ(d.find("a"), nullptr);
}

TEST(SortedDict, UpdatePriorityAfterAnInPlaceChange) {
  ByValue d(by_value(), {{"a", 1}, {"b", 2}});
  EXPECT_EQ(d.keys(), (Keys{"a", "b"}));
  *d.find("a") = 3;
  EXPECT_EQ(d.keys(), (Keys{"a", "b"}));  // the cached order is not yet aware
  d.update_priority("a");
  EXPECT_EQ(d.keys(), (Keys{"b", "a"}));
  // A missing key is ignored; nothing is inserted.
  d.update_priority("missing");
  EXPECT_EQ(d.size(), 2u);
}

TEST(SortedDict, TextForm) {
  // The fourth argument names the sort function in the text form; without a name the text shows
  // <lambda>.
  ByValue d(by_value(), {{"b", 3}, {"a", 1}}, true, "by_value");
  // Entries appear in sorted order, and booleans print as True or False.
  EXPECT_EQ(d.to_string(), "SortedDict({'b': 3, 'a': 1}, sort_func=by_value, reverse=True)");
  SortedDict<int, bool> flags;
  flags.set(2, true);
  EXPECT_EQ(flags.to_string(), "SortedDict({2: True}, sort_func=<lambda>, reverse=False)");
}

}  // namespace
}  // namespace kiv
