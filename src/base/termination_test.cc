/*
 * Checks that a second capture is refused while the first lives, and that releasing the first
 * allows a new one whose token is not cancelled.
 */
#include "base/termination.h"

#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using ::corvane::testing::FailsWithText;
using ::corvane::testing::Succeeds;

TEST(TerminationTest, OneCaptureAtATime) {
  auto first = CaptureTermination();
  ASSERT_THAT(first, Succeeds());
  EXPECT_FALSE((*first)->token().Done());
  EXPECT_THAT(CaptureTermination(), FailsWithText("capture termination: already captured"));
  // This resets the unique_ptr inside the Expected, which destroys the capture.
  first->reset();
  auto again = CaptureTermination();
  ASSERT_THAT(again, Succeeds());
  EXPECT_FALSE((*again)->token().Done());
}

}  // namespace
}  // namespace corvane
