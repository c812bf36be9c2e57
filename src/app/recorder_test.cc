/*
 * Pins the exact text a check result takes on its two ways out: the JSON of its spool record and
 * its log line. Both tests compare whole strings, so a changed field order, an extra member or a
 * missing one fails them.
 */
#include "app/recorder.h"

#include "testing/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace corvane::app {
namespace {

using ::testing::ElementsAre;

// A log record without its time, which follows the local zone.
std::string withoutTime(std::string record) {
  // The comma after the value goes too, so the remaining fields still join up as they do in the
  // expected strings.
  return std::regex_replace(record, std::regex(R"("time":"[^"]*",)"), "");
}

// Used by both tests, so a change here must be matched in the expected JSON and in the expected
// log line. The 120'000'000 nanoseconds appear as ".12" in the JSON time, without trailing zeros.
checks::Result failed() {
  return checks::Result{
      .type = checks::Type::kTCP,
      .target = "1.1.1.1:443",
      .status = checks::Status::kFailed,
      .error_category = "timeout",
      .error = "dial tcp 1.1.1.1:443: i/o timeout",
      .occurred_at = Timestamp::FromUnix(1797336000, 120'000'000),
      .detail = {{"http_status", "200"}},
  };
}

TEST(RecorderTest, CheckRecordCarriesTheErrorInItsDetail) {
  struct Case {
    std::string_view name;
    checks::Result result;
    std::string_view json;
  };
  // Each row covers a different rule. In the first, 1500 microseconds become 1.5 ms, and there is
  // no detail member. In the second, the error text joins the existing entry and sorts before
  // "http_status". In the third, an empty target is still written out, while the latency that was
  // never set is not.
  const Case kCases[] = {
      {"ok with a fractional latency",
       {.type = checks::Type::kICMP,
        .target = "1.1.1.1",
        .status = checks::Status::kOK,
        .latency = std::chrono::microseconds(1500),
        .occurred_at = Timestamp::FromUnix(1797336000, 0)},
       R"({"check_type":"icmp","target":"1.1.1.1","status":"ok","latency_ms":1.5,)"
       R"("occurred_at":"2026-12-15T12:00:00Z"})"},
      {"failed: error text beside the detail entries", failed(),
       R"({"check_type":"tcp","target":"1.1.1.1:443","status":"failed",)"
       R"("error_category":"timeout","occurred_at":"2026-12-15T12:00:00.12Z",)"
       R"("detail":{"error":"dial tcp 1.1.1.1:443: i/o timeout","http_status":"200"}})"},
      {"an error entry of the detail is replaced by the error text",
       {.type = checks::Type::kHTTPS,
        .status = checks::Status::kFailed,
        .error_category = "error",
        .error = "the real one",
        .occurred_at = Timestamp::FromUnix(1797336000, 0),
        .detail = {{"error", "stale"}}},
       R"({"check_type":"https","target":"","status":"failed","error_category":"error",)"
       R"("occurred_at":"2026-12-15T12:00:00Z","detail":{"error":"the real one"}})"},
  };
  for (const Case& c : kCases) {
    // Names the row in a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(protocol::ToJson(toCheckRecord(c.result)), std::string(c.json));
  }
}

TEST(RecorderTest, LogLevelAndFieldOrderFollowTheStatus) {
  testing::LogCapture capture;
  checks::Result ok{.type = checks::Type::kICMP,
                    .target = "1.1.1.1",
                    .status = checks::Status::kOK,
                    .latency = std::chrono::microseconds(1500),
                    .detail = {{"answers", "1"}}};
  // It has a category on purpose: the expected debug line below must not show it, while the failed
  // result's line must.
  checks::Result unsupported{.type = checks::Type::kGateway,
                             .status = checks::Status::kUnsupported,
                             .error_category = "unsupported",
                             .error = "unsupported on this platform"};
  logResult(capture.Log(), ok);
  logResult(capture.Log(), unsupported);
  logResult(capture.Log(), failed());
  std::vector<std::string> records;
  for (const std::string& r : capture.Records()) records.push_back(withoutTime(r));
  // ElementsAre checks number and order as well, so each call has to give exactly one record. The
  // entries of the detail, "answers" and "http_status", come after the fixed fields and before the
  // message, and each record ends with a newline.
  EXPECT_THAT(
      records,
      ElementsAre(
          R"({"level":"debug","check":"icmp","target":"1.1.1.1","status":"ok","latency":1.5,)"
          R"("answers":"1","message":"check result"})"
          "\n",
          R"({"level":"debug","error":"unsupported on this platform","check":"gateway",)"
          R"("target":"","status":"unsupported","message":"check result"})"
          "\n",
          R"({"level":"warn","category":"timeout","error":"dial tcp 1.1.1.1:443: i/o timeout",)"
          R"("check":"tcp","target":"1.1.1.1:443","status":"failed","http_status":"200",)"
          R"("message":"check result"})"
          "\n"));
}

}  // namespace
}  // namespace corvane::app
