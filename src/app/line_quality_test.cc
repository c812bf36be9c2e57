/*
 * Builds windows from lists of round-trip times, closes them on a LineQuality and looks at the
 * events it emits and the details it adds to check results. The fixture collects the events in a
 * vector, so the tests can count them as well as read them. Figures come from the real EchoWindow,
 * so the expected texts also pin down its rounding and percentiles.
 */
#include "app/line_quality.h"

#include "testing/fake_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The figures of a window whose echoes had these round-trip times, negative for a lost one.
checks::EchoFigures window(const std::vector<int>& rtts_ms) {
  const MonoTime t0 = MonoTime() + std::chrono::hours(1);
  std::vector<checks::EchoTrace> train;
  for (size_t i = 0; i < rtts_ms.size(); ++i) {
    // Echoes leave a second apart and each has a second to be answered, so the times in the lists
    // must stay below 1000 ms to count as plain answers.
    checks::EchoTrace e{.sent = t0 + seconds(1) * static_cast<int>(i)};
    e.deadline = e.sent + seconds(1);
    // A lost echo is one without arrivals; it still counts as sent.
    if (rtts_ms[i] >= 0) e.arrivals.push_back(e.sent + milliseconds(rtts_ms[i]));
    train.push_back(std::move(e));
  }
  checks::EchoWindow w;
  w.Add(train);
  return w.Figures();
}

// Equal times of 10 ms give no jitter and no loss, so such a window is clean under the built-in
// thresholds.
std::vector<int> clean(int n) { return std::vector<int>(static_cast<size_t>(n), 10); }

class LineQualityTest : public ::testing::Test {
 protected:
  // Reads `thresholds_` at each call, so a test can change the limits between windows.
  void close(const std::string& target, const checks::EchoFigures& f,
             checks::Type type = checks::Type::kICMP) {
    line_.closed(target, type, f, thresholds_, at_);
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.event_type + " " + e.metadata->at("target"));
    return out;
  }

  LineThresholds thresholds_;
  const Timestamp at_ = Timestamp::FromUnix(1'798'761'600, 0);
  // Declared before `line_`, whose sink appends to it, so that it is built first and destroyed
  // last.
  std::vector<protocol::EventRecord> events_;
  LineQuality line_{[this](const protocol::EventRecord& e) { events_.push_back(e); }, Logger()};
};

TEST_F(LineQualityTest, DegradedWindowThenTheFirstCleanOne) {
  close("192.0.2.1", window(clean(60)));
  EXPECT_THAT(events_, IsEmpty());

  std::vector<int> lossy = clean(35);
  // 1 / 35 is 2.857%, above the built-in 2% and shown as 2.9. The answered echoes all took 10 ms,
  // so loss alone degrades the window.
  lossy[1] = -1;  // one in 35: 2.9%
  close("192.0.2.1", window(lossy));
  ASSERT_THAT(types(), ElementsAre("line_degraded 192.0.2.1"));
  // This reference holds only until the next event is appended, which may move the vector's
  // storage; later checks index `events_` again.
  const protocol::EventRecord& e = events_[0];
  EXPECT_EQ(e.severity, "warning");
  EXPECT_EQ(e.occurred_at, at_);
  EXPECT_EQ(e.metadata->at("check_type"), "icmp");
  EXPECT_EQ(e.metadata->at("echo_sent"), "35");
  EXPECT_EQ(e.metadata->at("loss_pct"), "2.9");
  EXPECT_EQ(e.metadata->at("rtt_p50_ms"), "10.000");
  EXPECT_EQ(e.metadata->at("jitter_ms"), "0.000");

  // Another bad window says nothing new; an empty one (the sampler off) says nothing at
  // all; the first clean one recovers.
  close("192.0.2.1", window({-1, -1, 10, 10, 10}));
  // With nothing sent, the window is dropped before the state is touched. The target stays
  // degraded, which is why the next clean window still gives a recovery.
  close("192.0.2.1", window({}));
  EXPECT_THAT(types(), ElementsAre("line_degraded 192.0.2.1"));
  close("192.0.2.1", window(clean(60)));
  ASSERT_THAT(types(), ElementsAre("line_degraded 192.0.2.1", "line_recovered 192.0.2.1"));
  EXPECT_EQ(events_[1].severity, "info");
  EXPECT_EQ(events_[1].metadata->at("loss_pct"), "0");
}

TEST_F(LineQualityTest, ThresholdsAreInclusiveAndSettable) {
  struct Case {
    std::string_view name;
    std::vector<int> rtts_ms;
    LineThresholds thresholds;
    bool degraded;
  };
  // One lost in 50 is exactly 2%, on the limit; one in 51 is 1.96%, just under it.
  std::vector<int> one_in_50 = clean(50);
  one_in_50[7] = -1;
  std::vector<int> one_in_51 = clean(51);
  one_in_51[7] = -1;
  const LineThresholds kBuiltIn;
  const LineThresholds kLoose{.loss_pct = 5, .jitter = milliseconds(100)};
  // The jitter cases have equal steps between successive answers, so the figure is plain: 10, 40,
  // 10 steps by 30 ms twice, right on the built-in limit, and 10, 39, 10 by 29. With no answers
  // there is no jitter, and the loss of 100% decides.
  const Case kCases[] = {
      {"2% loss", one_in_50, kBuiltIn, true},
      {"1.96% loss", one_in_51, kBuiltIn, false},
      {"30 ms jitter", {10, 40, 10}, kBuiltIn, true},
      {"29 ms jitter", {10, 39, 10}, kBuiltIn, false},
      {"nothing answered", {-1, -1}, kBuiltIn, true},
      {"2% loss, 5% allowed", one_in_50, kLoose, false},
      {"30 ms jitter, 100 allowed", {10, 40, 10}, kLoose, false},
      {"100 ms jitter, 100 allowed", {10, 110, 10}, kLoose, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    thresholds_ = c.thresholds;
    // The case name serves as the target, so each case starts from a fresh state. With a shared
    // target, a degraded case after another degraded one would give no event.
    close(std::string(c.name), window(c.rtts_ms), checks::Type::kGateway);
    EXPECT_EQ(events_.size(), c.degraded ? 1u : 0u);
  }
}

TEST_F(LineQualityTest, ResultsCarryTheLastClosedWindowOfTheirTarget) {
  checks::Result gateway{.type = checks::Type::kGateway, .target = "192.0.2.1"};
  gateway.detail["kept"] = "yes";
  // A copy takes the first call, so `gateway` keeps its original detail to compare with and to
  // fill later.
  checks::Result before = gateway;
  line_.addDetail(before);
  EXPECT_EQ(before.detail, gateway.detail) << "no window closed yet";

  close("192.0.2.1", window({-1, 10, 20, 30}), checks::Type::kGateway);
  // A second target with other figures shows that windows are not mixed up.
  close("192.0.2.9", window(clean(3)));
  line_.addDetail(gateway);
  // One of four echoes is lost, hence 25%. The answers 10, 20 and 30 have the median 20; the 95th
  // percentile lies 0.95 * 2 = 1.9 steps up the sorted list, so 20 + 0.9 * 10 = 29. The key that
  // was there before is kept.
  EXPECT_EQ(gateway.detail, (std::map<std::string, std::string>{{"kept", "yes"},
                                                                {"echo_sent", "4"},
                                                                {"loss_pct", "25"},
                                                                {"rtt_p50_ms", "20.000"},
                                                                {"rtt_p95_ms", "29.000"},
                                                                {"rtt_max_ms", "30.000"},
                                                                {"jitter_ms", "10.000"}}));

  // Only gateway and ICMP results, and only for a target with a window.
  for (checks::Result r : {checks::Result{.type = checks::Type::kTCP, .target = "192.0.2.1"},
                           checks::Result{.type = checks::Type::kICMP, .target = "192.0.2.2"}}) {
    // The TCP result fails on its type although its target has a window; the ICMP one has the
    // right type but a target without a window.
    line_.addDetail(r);
    EXPECT_THAT(r.detail, IsEmpty());
  }
  checks::Result icmp{.type = checks::Type::kICMP, .target = "192.0.2.9"};
  line_.addDetail(icmp);
  // Three echoes, not four: the figures are those of this result's own target.
  EXPECT_EQ(icmp.detail.at("echo_sent"), "3");
}

}  // namespace
}  // namespace corvane::app
