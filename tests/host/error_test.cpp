/*
 * Checks Result: a good one converts to true, has an empty reason and hands over a move-only value
 * through valueOrThrow. A refused one carries its Refusal text and throws an Error with that text;
 * the exit code is the one passed, and orThrow without a code gives 1.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <memory>

namespace sorvanel::host {
namespace {

Result<std::unique_ptr<int>> Parse(bool good) {
  if (!good) return Refusal{"not a number"};
  return std::make_unique<int>(7);
}

Result<> Check(bool good) {
  if (!good) return Refusal{"too big"};
  return {};
}

TEST(Result, CarriesAMoveOnlyValueOrTheReason) {
  auto good = Parse(true);
  ASSERT_TRUE(good);
  EXPECT_TRUE(good.reason().empty());
  // valueOrThrow is called on an rvalue, which is what lets it move the unique_ptr out.
  std::unique_ptr<int> taken = std::move(good).valueOrThrow();
  EXPECT_EQ(*taken, 7);

  auto bad = Parse(false);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.reason(), "not a number");
  try {
    (void)std::move(bad).valueOrThrow(2);
    FAIL() << "a refused result must throw";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "not a number");
    EXPECT_EQ(e.exitCode(), 2);
  }
}

TEST(Result, VoidPassesOrThrowsItsReason) {
  EXPECT_TRUE(Check(true));
  EXPECT_NO_THROW(Check(true).orThrow());
  const Result<> refused = Check(false);
  EXPECT_EQ(refused.reason(), "too big");
  try {
    refused.orThrow();
    FAIL() << "a refused check must throw";
  } catch (const std::runtime_error& e) {  // an Error is a runtime_error
    EXPECT_STREQ(e.what(), "too big");
    EXPECT_EQ(dynamic_cast<const Error&>(e).exitCode(), 1);
  }
}

}  // namespace
}  // namespace sorvanel::host
