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
using ::testing::Pair;

// A gateway or ICMP result whose quality train of `rtts_ms.size()` echoes had these
// round-trip times, negative for a lost echo.
checks::Result withTrain(std::string target, std::vector<int> rtts_ms,
                         checks::Type type = checks::Type::kICMP) {
  checks::Result r{.type = type, .target = std::move(target), .status = checks::Status::kOK};
  const MonoTime t0 = MonoTime() + std::chrono::hours(1);
  std::vector<checks::EchoTrace> train;
  for (size_t i = 0; i < rtts_ms.size(); ++i) {
    checks::EchoTrace e{.sent = t0 + milliseconds(50) * static_cast<int>(i)};
    e.deadline = e.sent + seconds(1);
    if (rtts_ms[i] >= 0) e.arrivals.push_back(e.sent + milliseconds(rtts_ms[i]));
    train.push_back(std::move(e));
  }
  r.echoes.Add(train);
  return r;
}

std::vector<int> clean(int n) { return std::vector<int>(static_cast<size_t>(n), 10); }

class LineQualityTest : public ::testing::Test {
 protected:
  // Notes `r` every `every` for `times` times, the clock moving before each but the first.
  void noteEvery(const checks::Result& r, Duration every, int times) {
    for (int i = 0; i < times; ++i) {
      if (i > 0) clock_.Advance(every);
      line_.note(source_.token(), r);
    }
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.event_type + " " + e.metadata->at("target"));
    return out;
  }

  testing::FakeClock clock_;
  CancelSource source_{clock_};
  std::vector<protocol::EventRecord> events_;
  LineQuality line_{[this](const protocol::EventRecord& e) { events_.push_back(e); }, Logger()};
};

TEST_F(LineQualityTest, DegradedWindowThenTheFirstCleanOne) {
  // Six trains 10 s apart: the last comes 50 s after the first, so the window stays open;
  // the seventh, at 60 s, closes it, clean and without an event.
  noteEvery(withTrain("192.0.2.1", clean(5)), seconds(10), 6);
  EXPECT_THAT(events_, IsEmpty());
  clock_.Advance(seconds(10));
  line_.note(source_.token(), withTrain("192.0.2.1", clean(5)));
  EXPECT_THAT(events_, IsEmpty());

  // The next window opens with its first train: one echo lost in 35 (2.9%).
  line_.note(source_.token(), withTrain("192.0.2.1", {10, -1, 10, 10, 10}));
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(seconds(10));
    line_.note(source_.token(), withTrain("192.0.2.1", clean(5)));
  }
  EXPECT_THAT(events_, IsEmpty()) << "closed before its minute";
  clock_.Advance(seconds(10));
  line_.note(source_.token(), withTrain("192.0.2.1", clean(5)));
  ASSERT_THAT(types(), ElementsAre("line_degraded 192.0.2.1"));
  const protocol::EventRecord& e = events_[0];
  EXPECT_EQ(e.severity, "warning");
  EXPECT_EQ(e.occurred_at, clock_.WallNow());
  EXPECT_EQ(e.metadata->at("check_type"), "icmp");
  EXPECT_EQ(e.metadata->at("echo_sent"), "35");
  EXPECT_EQ(e.metadata->at("loss_pct"), "2.9");
  EXPECT_EQ(e.metadata->at("rtt_p50_ms"), "10.000");
  EXPECT_EQ(e.metadata->at("jitter_ms"), "0.000");

  // Another bad window says nothing new; the first clean one recovers.
  clock_.Advance(seconds(10));
  line_.note(source_.token(), withTrain("192.0.2.1", {-1, -1, 10, 10, 10}));
  clock_.Advance(seconds(60));
  line_.note(source_.token(), withTrain("192.0.2.1", clean(5)));
  EXPECT_THAT(types(), ElementsAre("line_degraded 192.0.2.1"));
  clock_.Advance(seconds(1));
  line_.note(source_.token(), withTrain("192.0.2.1", clean(5)));
  clock_.Advance(seconds(60));
  line_.note(source_.token(), withTrain("192.0.2.1", clean(5)));
  ASSERT_THAT(types(), ElementsAre("line_degraded 192.0.2.1", "line_recovered 192.0.2.1"));
  EXPECT_EQ(events_[1].severity, "info");
  EXPECT_EQ(events_[1].metadata->at("loss_pct"), "0");
}

TEST_F(LineQualityTest, ThresholdsAreInclusive) {
  struct Case {
    std::string_view name;
    std::vector<int> rtts_ms;
    bool degraded;
  };
  std::vector<int> one_in_50 = clean(50);
  one_in_50[7] = -1;
  std::vector<int> one_in_51 = clean(51);
  one_in_51[7] = -1;
  const Case kCases[] = {
      {"2% loss", one_in_50, true},         {"1.96% loss", one_in_51, false},
      {"30 ms jitter", {10, 40, 10}, true}, {"29 ms jitter", {10, 39, 10}, false},
      {"nothing answered", {-1, -1}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    const std::string target(c.name);
    line_.note(source_.token(), withTrain(target, c.rtts_ms, checks::Type::kGateway));
    clock_.Advance(seconds(60));
    // The train that closes the window counts in it: the same again, for the same figures.
    line_.note(source_.token(), withTrain(target, c.rtts_ms, checks::Type::kGateway));
    EXPECT_EQ(events_.size(), c.degraded ? 1u : 0u);
  }
}

TEST_F(LineQualityTest, TargetsAreJudgedApartAndResultsWithoutATrainAreIgnored) {
  checks::Result failed{.type = checks::Type::kICMP, .target = "192.0.2.2"};
  line_.note(source_.token(), withTrain("192.0.2.1", {-1, 10}));
  line_.note(source_.token(), withTrain("192.0.2.2", clean(2)));
  clock_.Advance(seconds(30));
  line_.note(source_.token(), withTrain("192.0.2.3", {-1}));  // opens its own window now
  clock_.Advance(seconds(30));
  for (int i = 0; i < 3; ++i) line_.note(source_.token(), failed);
  line_.note(source_.token(), withTrain("192.0.2.1", clean(2)));
  line_.note(source_.token(), withTrain("192.0.2.2", clean(2)));
  line_.note(source_.token(), withTrain("192.0.2.3", clean(2)));
  EXPECT_THAT(types(), ElementsAre("line_degraded 192.0.2.1"));
}

}  // namespace
}  // namespace corvane::app
