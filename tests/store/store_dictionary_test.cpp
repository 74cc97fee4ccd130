// DictionaryStore: insertion-ordered map, substring listing, not-found errors.
#include "store/store_dictionary.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace talmer {

namespace {

TEST(DictionaryStore, HoldsValuesUnderTheirNames) {
  DictionaryStore s;
  EXPECT_FALSE(s.exists("h1:cpu"));
  s.set("h1:cpu", Json{{"state", "normal"}});
  EXPECT_TRUE(s.exists("h1:cpu"));
  EXPECT_EQ(s.get("h1:cpu"), (Json{{"state", "normal"}}));
  // A null value is still a held one: get returns it and the del below counts 1, so presence
  // depends on the name and not on what it holds.
  s.set("h1:cpu", Json());
  EXPECT_TRUE(s.get("h1:cpu").is_null());
  EXPECT_EQ(s.del("h1:cpu"), 1);
  EXPECT_FALSE(s.exists("h1:cpu"));
}

TEST(DictionaryStore, MissingNamesAreNotFound) {
  DictionaryStore s;
  s.set("a", 1);
  // get and del both throw for a name that was never set and for one already removed. "a" is set
  // first so that the store is not empty when "b" is looked up.
  EXPECT_THROW(s.get("b"), NotFoundError);
  EXPECT_THROW(s.del("b"), NotFoundError);
  s.del("a");
  EXPECT_THROW(s.del("a"), NotFoundError);
  EXPECT_THROW(s.get("a"), NotFoundError);
}

struct ListingCase {
  std::string prefix;
  std::vector<std::string> names;  ///< set in this order
  std::optional<std::string> name;
  std::vector<std::string> expected;
};

// In these cases the name given to keys() has to run up to a ':' in the stored name: "metricquery"
// finds "metricquery:", but "metric" finds nothing in "metricquery:r1". Names come back whole,
// even one that contains the prefix itself.
TEST(DictionaryStore, KeysListsInOrderOfAdditionBySubstring) {
  const std::vector<ListingCase> cases = {
      {"store",
       {"metricquery:r2", "mhst:h1:o1", "metricquery:r1"},
       "metricquery",
       {"metricquery:r2", "metricquery:r1"}},
      {"mon:chk",
       {"metricquery:r1", "x:mon:chk:metricquery:r2"},
       "metricquery",
       {"metricquery:r1", "x:mon:chk:metricquery:r2"}},
      {"", {"metricquery:r1"}, "metricquery", {"metricquery:r1"}},
      {"store", {"metricquery:"}, "metricquery", {"metricquery:"}},
      {"store", {"metricquery:r1"}, "metric", {}},
      {"state", {"h1:cpu", "h2:disk"}, std::nullopt, {"h1:cpu", "h2:disk"}},
      // The needle may sit anywhere in the key; the cut still counts from the front.
      {"store",
       {"a:store:metricquery:r1", "store:metricquery:r2"},
       "metricquery",
       {"a:store:metricquery:r1", "store:metricquery:r2"}},
      // No pattern characters here: '*' is an ordinary byte.
      {"store", {"metricquery:r1", "m*:r2"}, "m*", {"m*:r2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("prefix '" + c.prefix + "' name '" + c.name.value_or("(none)") + "'");
    DictionaryStore s(c.prefix);
    for (const auto& n : c.names) s.set(n, 1);
    EXPECT_EQ(c.name ? s.keys(*c.name) : s.keys(), c.expected);
  }
}

TEST(DictionaryStore, ReplacingKeepsThePlaceAndReaddingGoesLast) {
  DictionaryStore s;
  s.set("a", 1);
  s.set("b", 2);
  s.set("c", 3);
  // Setting a name already held changes only its value, so "a" stays first; after the del it
  // counts as new and lands behind "c".
  s.set("a", 4);
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"a", "b", "c"}));
  s.del("a");
  s.set("a", 5);
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(s.get("a"), 5);
}

// The base store's compare-and-set: the value's JSON text stands for the
// bytes held.
TEST(DictionaryStore, SetIfHoldsComparesTheValueAsJsonText) {
  DictionaryStore s;
  s.set("a", Json{{"x", 1}, {"y", 1.5}});
  // The held text is compact, with x before y. One added space or swapped keys make the expected
  // text differ, though both parse to the same value, and nothing is written.
  EXPECT_EQ(s.set_if_holds("a", R"({"x":1, "y":1.5})", 2).status, WriteOutcome::not_written);
  EXPECT_EQ(s.set_if_holds("a", R"({"y":1.5,"x":1})", 2).status, WriteOutcome::not_written);
  EXPECT_EQ(s.get("a"), (Json{{"x", 1}, {"y", 1.5}}));
  EXPECT_EQ(s.set_if_holds("a", R"({"x":1,"y":1.5})", 2).status, WriteOutcome::written);
  EXPECT_EQ(s.get("a"), 2);
  // A missing name does not count as one holding null: the text "null" matches nothing, and the
  // call creates no entry.
  EXPECT_EQ(s.set_if_holds("missing", "null", 3).status, WriteOutcome::not_written);
  EXPECT_FALSE(s.exists("missing"));
}

// The compare-and-delete of the base store, on the same JSON text.
TEST(DictionaryStore, DeleteIfHoldsRemovesOnlyTheValueRead) {
  DictionaryStore s;
  s.set("a", Json{{"x", 1}});
  const std::string read = R"({"x":1})";
  s.set("a", Json{{"x", 2}});  // written after the read
  EXPECT_FALSE(s.delete_if_holds("a", read));
  EXPECT_EQ(s.get("a"), (Json{{"x", 2}}));
  EXPECT_TRUE(s.delete_if_holds("a", R"({"x":2})"));
  EXPECT_FALSE(s.exists("a"));
  // Once the name is gone the answer is false, where del would throw NotFoundError.
  EXPECT_FALSE(s.delete_if_holds("a", R"({"x":2})"));
}

}  // namespace

}  // namespace talmer
