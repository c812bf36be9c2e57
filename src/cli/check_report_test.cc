/*
 * Pins the exact text of the check report by building results and cycles by hand and comparing
 * what the writers put into a string stream, so these tests need no network. Single result lines
 * are compared with spelled-out text first; the whole-report test then builds its expected lines
 * with the same printing function and so covers order, header and verdict rather than columns.
 * Diagnosis and quality lines come from calls of their own, which append to what the stream
 * already holds. The last test runs the command itself, with arguments that stop it before a cycle
 * starts.
 */
#include "cli/check_report.h"

#include "cli/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace corvane::cli {
namespace {

using checks::Result;

// The value whose text is `text`.
template <typename Enum, size_t N>
Enum named(std::string_view text, const Enum (&values)[N]) {
  // The match goes through ToText, so a test can spell a status as the report prints it. A
  // misspelt name records a failure and falls back to the first value, which lets the test run on
  // to its comparison.
  for (Enum v : values) {
    if (checks::ToText(v) == text) return v;
  }
  ADD_FAILURE() << "no value named " << text;
  return values[0];
}

// Latency is in nanoseconds: 12'345'678 prints as 12.3 ms. The defaults suit a successful result,
// which has no category or error.
Result result(std::string type, std::string target, std::string status, int64_t latency_ns = 0,
              std::string category = "", std::string error = "",
              std::map<std::string, std::string> detail = {}) {
  Result r;
  using checks::Status;
  using checks::Type;
  // The candidates are listed by hand; a new type must be added here before a case can name it.
  r.type = named(type, {Type::kGateway, Type::kICMP, Type::kTCP, Type::kDNS, Type::kHTTPS});
  r.target = std::move(target);
  r.status = named(status, {Status::kOK, Status::kFailed, Status::kUnsupported});
  r.latency = Duration(latency_ns);
  r.error_category = std::move(category);
  r.error = std::move(error);
  r.detail = std::move(detail);
  return r;
}

std::string printed(const Result& r) {
  std::ostringstream out;
  printResult(r, out);
  return out.str();
}

// The columns: type to 8, target to 38, status to 12, each followed by one space.
std::string columns(std::string_view type, std::string_view target, std::string_view status) {
  // Pads but never cuts, like the printer. The cases with non-ASCII targets or an empty one write
  // their spaces out instead of relying on this padding.
  return fmt::format("{:<8} {:<38} {:<12} ", type, target, status);
}

TEST(PrintResultTest, Lines) {
  struct Case {
    std::string_view name;
    Result r;
    std::string want;
  };
  const std::string url = "https://connectivitycheck.gstatic.com/generate_204";
  // Each status picks its own text: a success shows latency, a failure shows category and error
  // even if it has a latency (3'000'000 ns below is not printed), and an unsupported check shows
  // its reason without the category. 250'000 ns is 0.25 ms, exact in binary, so it is a true tie
  // and rounds to the even digit, 0.2.
  const Case kCases[] = {
      {"ok with latency", result("icmp", "1.1.1.1", "ok", 12'345'678),
       columns("icmp", "1.1.1.1", "ok") + "12.3 ms\n"},
      {"ok rounds half to even", result("tcp", "1.1.1.1:443", "ok", 250'000),
       columns("tcp", "1.1.1.1:443", "ok") + "0.2 ms\n"},
      {"failed",
       result("tcp", "8.8.8.8:443", "failed", 0, "timeout", "connect 8.8.8.8:443: i/o timeout"),
       columns("tcp", "8.8.8.8:443", "failed") + "timeout: connect 8.8.8.8:443: i/o timeout\n"},
      {"unsupported with empty target",
       result("gateway", "", "unsupported", 0, "unsupported", "unsupported on this platform"),
       "gateway  " + std::string(38, ' ') + " unsupported  unsupported on this platform\n"},
      {"http status and ttfb",
       result("https", url, "ok", 85'400'000, "", "",
              {{"http_status", "200"}, {"ttfb_ms", "85.3"}}),
       columns("https", url, "ok") + "85.4 ms  (http 200, ttfb 85.3 ms)\n"},
      {"http status only", result("https", url, "ok", 1'000'000, "", "", {{"http_status", "200"}}),
       columns("https", url, "ok") + "1.0 ms  (http 200)\n"},
      {"ttfb without status adds nothing",
       result("https", url, "ok", 1'000'000, "", "", {{"ttfb_ms", "0.5"}}),
       columns("https", url, "ok") + "1.0 ms\n"},
      {"failed with http status",
       result("https", url, "failed", 3'000'000, "captive_portal_suspected",
              "expected status 204, got 302", {{"http_status", "302"}, {"ttfb_ms", "2.9"}}),
       columns("https", url, "failed") +
           "captive_portal_suspected: expected status 204, got 302  (http 302, ttfb 2.9 ms)\n"},
      // Padded to what a terminal shows: 25 columns (27 bytes), then 19 columns (23 bytes).
      {"non-ASCII target", result("dns", "b\u00fccher.example via system", "ok", 1'000'000),
       "dns      b\u00fccher.example via system" + std::string(13, ' ') + " ok           1.0 ms\n"},
      {"wide characters", result("dns", "\u4f8b\u3048.jp via 1.1.1.1", "ok", 1'000'000),
       "dns      \u4f8b\u3048.jp via 1.1.1.1" + std::string(19, ' ') + " ok           1.0 ms\n"},
      {"a long target is never cut",
       result("gateway", std::string(40, 't'), "unsupported", 0, "", "why"),
       "gateway  " + std::string(40, 't') + " unsupported  why\n"},
  };
  for (const Case& c : kCases) {
    // Names the case in a failure message, since all cases share one comparison.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printed(c.r), c.want);
  }
}

// Only the internet statuses vary. The gateway is unsupported, the system lookup fails while the
// public one answers, and HTTPS fails, so a reachable verdict can't have come from those lines.
// Route and resolvers stay unset for the caller to fill in.
checks::CycleResult cycleWith(std::vector<std::string> internet_statuses) {
  checks::CycleResult c;
  c.gateway =
      result("gateway", "", "unsupported", 0, "unsupported", "unsupported on this platform");
  for (size_t i = 0; i < internet_statuses.size(); ++i) {
    const std::string& s = internet_statuses[i];
    c.internet.push_back(result("tcp", "192.0.2." + std::to_string(i) + ":443", s,
                                s == "ok" ? 1'000'000 : 0, s == "failed" ? "timeout" : "",
                                s == "failed"        ? "i/o timeout"
                                : s == "unsupported" ? "no"
                                                     : ""));
  }
  c.dns = {
      result("dns", "www.google.com via system", "failed", 0, "timeout", "timed out"),
      result("dns", "www.google.com via 1.1.1.1", "ok", 2'000'000, "", "", {{"answers", "2"}})};
  c.https = result("https", "https://x/generate_204", "failed", 0, "error", "bad certificate");
  return c;
}

TEST(CheckReportTest, WholeReport) {
  // Two of three succeed, which gives the "2/3" in the verdict line below.
  checks::CycleResult c = cycleWith({"ok", "failed", "ok"});
  c.route = platform::RouteInfo{"eth0", *IpAddr::Parse("192.168.1.1")};
  c.resolvers = {*IpAddr::Parse("192.168.1.1"), *IpAddr::Parse("2001:db8::53")};
  std::ostringstream out;
  checks::Verdict v = writeCheckReport(c, out);
  EXPECT_TRUE(v.reachable);
  std::string want =
      "default route:  192.168.1.1 via eth0\n"
      "dns resolvers: 192.168.1.1, 2001:db8::53\n"
      "\n";
  // Expected order: gateway, internet, DNS, HTTPS, with a blank line on either side of the block.
  want += printed(c.gateway);
  for (const Result& r : c.internet) want += printed(r);
  for (const Result& r : c.dns) want += printed(r);
  want += printed(c.https);
  want += "\ninternet: reachable (2/3 checks succeeded)\n";
  EXPECT_EQ(out.str(), want);

  // The diagnosis follows the verdict on a line of its own.
  writeDiagnosis(diagnosis::Diagnose(c, diagnosis::Context{}), out);
  // The same stream is used again, so the expected text is the whole report plus one line. The
  // word follows from the cycle's DNS pair: system lookup failed with a timeout, public lookup
  // fine.
  EXPECT_EQ(out.str(), want +
                           "diagnosis: dns_local: The host's resolver fails (timeout) while the "
                           "public resolver answers: names do not resolve for programs on this "
                           "computer.\n");
}

TEST(CheckReportTest, QualityLinesForTheChecksWithATrain) {
  checks::CycleResult c = cycleWith({"ok", "ok", "ok"});
  // A fixed instant instead of the clock, so the figures depend only on the offsets given below.
  const MonoTime t0 = MonoTime() + std::chrono::hours(1);
  // Answers are given relative to their own echo's send time, and each echo has a deadline 1000 ms
  // after it was sent. An empty list is an echo without a reply.
  auto echo = [&](int sent_ms, std::vector<int> answers_ms) {
    checks::EchoTrace e{.sent = t0 + std::chrono::milliseconds(sent_ms),
                        .deadline = t0 + std::chrono::milliseconds(sent_ms + 1000)};
    for (int a : answers_ms) e.arrivals.push_back(e.sent + std::chrono::milliseconds(a));
    return e;
  };
  // Round trips of 1, 3, 2 and 2 ms. Sorted they are 1, 2, 2, 3: the median is 2, and p95 lies
  // 0.95 * 3 = 2.85 steps in, so 2 + 0.85 * 1 = 2.85. Successive differences are 2, 1 and 0, whose
  // mean is the jitter of 1.
  const std::vector<checks::EchoTrace> gateway_train{echo(0, {1}), echo(50, {3}), echo(100, {2}),
                                                     echo(150, {2})};
  // The third reply comes at 1500 ms, past its 1000 ms deadline, and counts as lost: 2 of 3 is
  // 66.7%. The one reply in time gives both percentiles, but jitter needs two, hence the "-".
  const std::vector<checks::EchoTrace> lossy_train{echo(0, {20}), echo(50, {}), echo(100, {1500})};
  const std::vector<checks::EchoTrace> silent_train{echo(0, {}), echo(50, {})};
  c.gateway.target = "192.168.1.1";
  c.gateway.echoes.Add(gateway_train);
  // The helper makes each internet check TCP, so the type has to change before this one can earn a
  // quality line.
  c.internet[0].type = checks::Type::kICMP;
  c.internet[0].target = "1.1.1.1";
  c.internet[0].echoes.Add(lossy_train);
  c.internet[1].echoes.Add(silent_train);  // not an ICMP check: no line
  std::ostringstream out;
  writeQuality(c, out);
  EXPECT_EQ(out.str(),
            "quality: 192.168.1.1 loss 0% p50 2.000 ms p95 2.850 ms jitter 1.000 ms\n"
            "quality: 1.1.1.1 loss 66.7% p50 20.000 ms p95 20.000 ms jitter - ms\n");

  // Without echoes nothing is written at all, not even for the gateway, which is otherwise
  // eligible.
  std::ostringstream none;
  writeQuality(cycleWith({"ok", "failed", "ok"}), none);
  EXPECT_EQ(none.str(), "");
}

TEST(CheckReportTest, NoRouteNoResolversAndTheVerdict) {
  struct Case {
    std::vector<std::string> internet;
    bool reachable;
    std::string_view verdict;
  };
  // The second number counts supported checks only: two unsupported ones of five leave 3/3 or 1/3.
  // 2/5 falls short while 3/5 is enough. Each text stops after the numbers; the rest of the line
  // is added in the comparison.
  const Case kCases[] = {
      {{"ok", "failed", "ok", "failed", "failed"}, false, "NOT reachable (2/5"},
      {{"ok", "ok", "failed", "failed", "ok"}, true, "reachable (3/5"},
      {{"unsupported", "unsupported", "ok", "ok", "ok"}, true, "reachable (3/3"},
      {{"unsupported", "unsupported", "ok", "failed", "failed"}, false, "NOT reachable (1/3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.verdict);
    std::ostringstream out;
    // The failed gateway, DNS and HTTPS lines never change the verdict.
    checks::Verdict v = writeCheckReport(cycleWith(c.internet), out);
    EXPECT_EQ(v.reachable, c.reachable);
    std::string text = out.str();
    // The blank line must follow the route line directly, so an empty resolver list leaves no
    // heading or gap behind.
    EXPECT_THAT(text, ::testing::StartsWith("default route:  unavailable\n\ngateway "));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("dns resolvers")));
    EXPECT_THAT(text, ::testing::EndsWith("\n\ninternet: " + std::string(c.verdict) +
                                          " checks succeeded)\n"));
  }
}

// A request for help exits with 2 as well, because the command goes on only after a successful
// parse. Usage goes to the error stream and the output stays empty.
TEST(CmdCheckTest, FlagErrorsExitTwoBeforeAnyCheck) {
  // The first element names its type so that the list's element type can be deduced; the second is
  // converted to it.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--no-such-flag"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(cmdCheck(args, {out, err}), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_THAT(err.str(), ::testing::HasSubstr("Usage of check:"));
  }
}

}  // namespace
}  // namespace corvane::cli
