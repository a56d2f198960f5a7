/*
 * Tests shared_copy_of, which hands out one shared const copy per distinct value. Equal values
 * requested while a copy is still held get the same pointer. Once every holder has released that
 * copy it expires, and a later request builds a fresh one.
 */
#include "common/shared_copy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kiv {
namespace {

TEST(SharedCopyTest, EqualValuesShareOneCopyWhileItLives) {
  const std::string text(1000, 'a');
  std::shared_ptr<const std::string> first = shared_copy_of(text);
  // A separately built temporary with equal contents still maps to first's object, so matching is
  // by value, not by object.
  std::shared_ptr<const std::string> second = shared_copy_of(std::string(1000, 'a'));
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(*first, text);

  std::shared_ptr<const std::string> other = shared_copy_of(std::string(1000, 'b'));
  EXPECT_NE(other.get(), first.get());
  EXPECT_EQ(*other, std::string(1000, 'b'));
}

TEST(SharedCopyTest, AValueNobodyHoldsIsMadeAgain) {
  std::weak_ptr<const std::vector<int>> gone;
  {
    std::shared_ptr<const std::vector<int>> held = shared_copy_of(std::vector<int>{1, 2, 3});
    // gone only observes; once held leaves scope, no owner remains.
    gone = held;
  }
  // Expiry shows that shared_copy_of keeps no owning reference of its own.
  EXPECT_TRUE(gone.expired());
  std::shared_ptr<const std::vector<int>> again = shared_copy_of(std::vector<int>{1, 2, 3});
  EXPECT_EQ(*again, (std::vector<int>{1, 2, 3}));
  // An equal but different value is never handed out for another.
  EXPECT_EQ(*shared_copy_of(std::vector<int>{1, 2}), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace kiv
