/*
 * Exercises Result by reading its status, value and fallback for both a success and a failure,
 * then moving out a value that cannot be copied.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quenlark {
namespace {

Result<std::string> nameOf(int n) {
  if (n < 0) return StatusCode::Model_InvalidVariantIdx;
  return std::to_string(n);
}

TEST(ResultTest, HoldsTheValueOrTheStatusThatExplainsItsAbsence) {
  Result<std::string> good = nameOf(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.status(), StatusCode::OK);
  EXPECT_EQ(*good, "7");
  EXPECT_EQ(good->size(), 1u);

  Result<std::string> bad = nameOf(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(static_cast<bool>(bad));
  EXPECT_EQ(bad.status(), StatusCode::Model_InvalidVariantIdx);
  EXPECT_EQ(bad.valueOr("none"), "none");
}

TEST(ResultTest, MovesOutValuesThatCannotBeCopied) {
  Result<std::unique_ptr<int>> r(std::make_unique<int>(5));
  std::unique_ptr<int> taken = std::move(r).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 5);

  // The in-place arguments reach the vector's count-and-value constructor, so 3 and 9 give three
  // nines rather than the two elements 3 and 9.
  Result<std::vector<int>> built(std::in_place, 3, 9);
  EXPECT_EQ(built->size(), 3u);
  EXPECT_EQ(std::move(built).valueOr(std::vector<int>{}), (std::vector<int>{9, 9, 9}));
}

}  // namespace
}  // namespace quenlark
