/*
 * Checks the two pure HTTPS rules against tables of inputs and expected results, then runs both
 * HTTPS checks on a target that cannot be read as a URL. The table tests call the rules directly;
 * the last test goes through a runner built with a fake inspector and compares the fields of its
 * results.
 */
#include "checks/checks.h"
#include "checks/internal/https_rules.h"
#include "checks/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::checks {
namespace {

TEST(FormatMillisTest, OneDecimalRoundedOnTheExactValue) {
  struct Case {
    int64_t ns;
    std::string_view want;
  };
  // Inputs are nanoseconds, so 12'345'678 is 12.345678 ms. The 999'950'000 row, 999.95 ms, must
  // carry into a fourth digit before the point.
  const Case kCases[] = {
      {0, "0.0"},
      {12'345'678, "12.3"},
      {250'000, "0.2"},  // 0.25 is exact: a tie, to even
      {750'000, "0.8"},  // 0.75 is exact: a tie, to even
      {350'000, "0.3"},  // 0.35 is stored as 0.34999...: not a tie
      {50'000, "0.1"},   // 0.05 is stored as 0.05000...03: not a tie
      {1'500'000'000, "1500.0"},
      {85'349'999, "85.3"},
      {999'950'000, "1000.0"},
      {-250'000, "-0.2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(formatMillis(Duration(c.ns)), c.want);
  }
}

TEST(CaptivePortalRuleTest, Table) {
  struct Case {
    std::string_view name;
    int status, expect;
    size_t body;
    bool want;
  };
  // The 300, 301 and 399 rows get the status they expect, so just the redirect range can flag
  // them; 400 lies one past that range and passes.
  const Case kCases[] = {
      {"empty 204", 204, 204, 0, false},
      {"204 with a body", 204, 204, 1, true},
      {"login page", 200, 204, 5000, true},
      {"redirect to a login page", 302, 204, 0, true},
      {"expected 200 with a body", 200, 200, 4096, false},
      {"expected redirect is still a redirect", 301, 301, 0, true},
      {"any other status", 500, 204, 0, true},
      {"399 is a redirect", 399, 399, 0, true},
      {"300 is a redirect", 300, 300, 0, true},
      {"400 expected and got", 400, 400, 10, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(captivePortalSuspected(c.status, c.expect, c.body), c.want);
  }
}

TEST(HttpsCheckTest, UnreadableTargetFailsAtOnce) {
  Config cfg = OfflineConfig();
  cfg.https_target = "::not a url::";
  auto runner = NewRunner(cfg, std::make_shared<FakeInspector>());
  // Both checks must fail in the same way, with the target given back as configured.
  for (const Result& r :
       {runner->httpsQuick(Token::Background()), runner->HTTPSDetailed(Token::Background())}) {
    EXPECT_EQ(r.type, Type::kHTTPS);
    EXPECT_EQ(r.target, "::not a url::");
    EXPECT_EQ(r.status, Status::kFailed);
    EXPECT_EQ(r.error_category, kCategoryError);
    EXPECT_NE(r.error, "");
    EXPECT_EQ(r.latency, Duration(0));
    EXPECT_THAT(r.detail, ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace corvane::checks
