/*
 * Checks how an EchoWindow turns the send times, deadlines and arrivals of echoes into loss,
 * round-trip percentiles, jitter and counts, and how those figures become text. Each window is
 * filled with Add from traces that train() builds out of millisecond offsets, or by Merge from
 * other windows; Figures() is then compared directly or handed to AddQualityDetail. The only
 * shared state is a constant start time, so the tests can run in any order.
 */
#include "checks/echo_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace corvane::checks {
namespace {

using std::chrono::milliseconds;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A fixed instant instead of the clock, so every run sees the same times.
const MonoTime kStart = MonoTime() + std::chrono::hours(1);

// An echo of a train sent every 50 ms whose answers count until 1 s after it left, with
// answers at these milliseconds after it left.
struct Echo {
  std::vector<double> answers_ms;
};

std::vector<EchoTrace> train(const std::vector<Echo>& echoes) {
  std::vector<EchoTrace> out;
  for (size_t i = 0; i < echoes.size(); ++i) {
    EchoTrace t;
    // The third echo (i = 2) leaves 100 ms after kStart. Reordering depends on this spacing, since
    // arrivals are compared across echoes as absolute times.
    t.sent = kStart + milliseconds(50) * static_cast<int>(i);
    t.deadline = t.sent + std::chrono::seconds(1);
    for (double ms : echoes[i].answers_ms) {
      // Arrivals keep the order in which the case lists them. Offsets are rounded to whole
      // nanoseconds exactly as in ms(), so the equality checks need no tolerance.
      t.arrivals.push_back(t.sent + Duration(std::llround(ms * 1e6)));
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Returns an optional to match the figures that may be absent. 40.0 / 3 becomes 13,333,333 ns.
std::optional<Duration> ms(double v) { return Duration(std::llround(v * 1e6)); }

TEST(EchoWindowTest, FiguresOfOneTrain) {
  const std::optional<Duration> none;
  struct Case {
    std::string_view name;
    std::vector<Echo> echoes;
    EchoFigures want;
  };
  // The p95 values interpolate between sorted neighbours at rank 0.95 * (n - 1). For 10, 20, 30,
  // 40 the rank is 2.85, giving 30 + 0.85 * 10 = 38.5; for 10, 15, 200 it is 1.9, giving 15 + 0.9
  // * 185 = 181.5.
  const Case kCases[] = {
      {"empty window", {}, EchoFigures{}},
      {"no replies", {{{}}, {{}}, {{}}}, EchoFigures{.sent = 3, .received = 0, .loss_pct = 100}},
      {"one reply: no jitter, every percentile is that reply",
       {{{}}, {{12}}},
       EchoFigures{.sent = 2,
                   .received = 1,
                   .loss_pct = 50,
                   .rtt_min = ms(12),
                   .rtt_p50 = ms(12),
                   .rtt_p95 = ms(12),
                   .rtt_max = ms(12),
                   .jitter = none}},
      {"even count: the median is the mean of the middle two",
       {{{10}}, {{20}}, {{40}}, {{30}}},
       EchoFigures{.sent = 4,
                   .received = 4,
                   .rtt_min = ms(10),
                   .rtt_p50 = ms(25),
                   .rtt_p95 = ms(38.5),
                   .rtt_max = ms(40),
                   // |20-10| + |40-20| + |30-40| over three pairs
                   .jitter = ms(40.0 / 3)}},
      {"duplicates count once, at their first arrival",
       {{{10, 11, 12}}, {{20, 20}}},
       EchoFigures{.sent = 2,
                   .received = 2,
                   .duplicate = 3,
                   .rtt_min = ms(10),
                   .rtt_p50 = ms(15),
                   .rtt_p95 = ms(19.5),
                   .rtt_max = ms(20),
                   .jitter = ms(10)}},
      {"a late reply is lost, and its duplicate is a duplicate",
       {{{10}}, {{1500, 1600}}, {{30}}},
       EchoFigures{.sent = 3,
                   .received = 2,
                   .late = 1,
                   .duplicate = 1,
                   .loss_pct = 100.0 / 3,
                   .rtt_min = ms(10),
                   .rtt_p50 = ms(20),
                   .rtt_p95 = ms(29),
                   .rtt_max = ms(30),
                   // the lost echo is skipped: 10 and 30 are consecutive answers
                   .jitter = ms(20)}},
      {"an answer after the deadline of a duplicate still counts once in time",
       {{{999, 1001}}},
       EchoFigures{.sent = 1,
                   .received = 1,
                   .duplicate = 1,
                   .rtt_min = ms(999),
                   .rtt_p50 = ms(999),
                   .rtt_p95 = ms(999),
                   .rtt_max = ms(999)}},
      {"reordered: the first echo answered after the second",
       // arrivals at 200 and 50 + 10 = 60 ms after the train began
       {{{200}}, {{10}}, {{15}}},
       EchoFigures{.sent = 3,
                   .received = 3,
                   .reordered = 1,
                   .rtt_min = ms(10),
                   .rtt_p50 = ms(15),
                   .rtt_p95 = ms(181.5),
                   .rtt_max = ms(200),
                   .jitter = ms((190.0 + 5) / 2)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EchoWindow w;
    w.Add(train(c.echoes));
    EXPECT_EQ(w.Figures(), c.want);
    // Emptiness follows the echoes sent, not the answers: three unanswered echoes still make a
    // window that is not empty.
    EXPECT_EQ(w.Empty(), c.want.sent == 0);
  }
}

TEST(EchoWindowTest, MergedTrainsKeepJitterWithinEachTrain) {
  EchoWindow a, b, both;
  a.Add(train({{{10}}, {{20}}}));
  // Both trains start at kStart, so send times cannot tell them apart after merging. The
  // unanswered second echo is the one loss in four, and leaves this train without a pair for
  // jitter.
  b.Add(train({{{100}}, {}}));
  both.Merge(a);
  both.Merge(b);
  EchoFigures f = both.Figures();
  EXPECT_EQ(f.sent, 4);
  EXPECT_EQ(f.received, 3);
  EXPECT_DOUBLE_EQ(f.loss_pct, 25);
  EXPECT_EQ(f.rtt_max, ms(100));
  // Percentiles pool the answers of both trains: the median of 10, 20 and 100 is 20.
  EXPECT_EQ(f.rtt_p50, ms(20));
  // Only the pair within the first train: the 80 ms step between trains is not jitter.
  EXPECT_EQ(f.jitter, ms(10));
}

TEST(EchoWindowTest, DetailEntries) {
  EchoWindow w;
  w.Add(train({{{12.3456}}, {{}}, {{13}}}));
  // An entry already in the map must survive, since the figures are added to it.
  std::map<std::string, std::string> detail{{"answers", "kept"}};
  AddQualityDetail(w.Figures(), detail);
  // With answers 12.3456 and 13, the median is 12.6728 and the jitter 0.6544, each rounded to
  // three decimals.
  EXPECT_THAT(detail, UnorderedElementsAre(
                          Pair("answers", "kept"), Pair("echo_sent", "3"), Pair("loss_pct", "33.3"),
                          Pair("rtt_p50_ms", "12.673"), Pair("rtt_p95_ms", "12.967"),
                          Pair("rtt_max_ms", "13.000"), Pair("jitter_ms", "0.654")));

  EchoWindow silent;
  silent.Add(train({{{}}, {{}}}));
  detail.clear();
  AddQualityDetail(silent.Figures(), detail);
  // The match is exact, so without any answer the round-trip and jitter keys must be left out, not
  // written with a placeholder.
  EXPECT_THAT(detail, UnorderedElementsAre(Pair("echo_sent", "2"), Pair("loss_pct", "100")));
}

TEST(EchoWindowTest, LossFormat) {
  // Whole percentages print without a decimal, others with one.
  EXPECT_EQ(FormatLossPct(0), "0");
  EXPECT_EQ(FormatLossPct(5), "5");
  EXPECT_EQ(FormatLossPct(100.0 / 3), "33.3");
  EXPECT_EQ(FormatLossPct(2.5), "2.5");
  EXPECT_EQ(FormatQualityMs(std::nullopt), "-");
}

}  // namespace
}  // namespace corvane::checks
