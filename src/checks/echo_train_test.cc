#include "checks/echo_train.h"

#include "base/errors.h"
#include "checks/internal/icmp.h"
#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace corvane::checks {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using std::chrono::milliseconds;
using ::testing::ElementsAre;

const IpAddr kTarget = IpAddr::V4(192, 0, 2, 7);
const IpAddr kRouter = IpAddr::V4(198, 51, 100, 1);

// An engine on a scripted line with a clock of its own: each request gets the answers the
// script gives it, each after its delay, and Receive moves the clock to the next answer or
// to `until`.
class ScriptedLine final : public EchoEngine {
 public:
  struct Answer {
    Duration delay{};
    EchoEvent event{};  // target, seq, data and received are filled in unless set
    bool keep_data = false;
  };
  using Script = std::function<std::vector<Answer>(const EchoRequest&)>;
  explicit ScriptedLine(Script script) : script_(std::move(script)) {}

  Expected<MonoTime> Send(const EchoRequest& r) override {
    if (refuse_) return Unexpected(icmpUnavailable(Error("socket: permission denied")));
    sent_at.push_back(now);
    for (Answer a : script_(r)) {
      EchoEvent e = a.event;
      if (!e.target.IsValid()) e.target = r.target;
      if (e.seq == 0) e.seq = r.seq;
      if (!a.keep_data) e.data.assign(r.data.begin(), r.data.end());
      e.received = now + a.delay;
      queue_.push_back(std::move(e));
    }
    return now;
  }

  Expected<std::vector<EchoEvent>> Receive(const Token& token, MonoTime until) override {
    if (token.Done()) return Unexpected(TokenError(token, "echo"));
    std::ranges::stable_sort(queue_, {}, &EchoEvent::received);
    if (queue_.empty() || queue_.front().received > until) {
      now = std::max(now, until);
      return std::vector<EchoEvent>{};
    }
    now = std::max(now, queue_.front().received);
    std::vector<EchoEvent> out{queue_.front()};
    queue_.erase(queue_.begin());
    return out;
  }

  void Refuse() { refuse_ = true; }

  MonoTime now = MonoTime() + std::chrono::hours(1);
  std::vector<MonoTime> sent_at;

 private:
  Script script_;
  bool refuse_ = false;
  std::vector<EchoEvent> queue_;
};

ScriptedLine::Answer reply(int ms) { return {.delay = milliseconds(ms)}; }

const EchoTrainOptions kOptions{
    .count = 4, .interval = milliseconds(50), .answer_limit = milliseconds(500)};

std::vector<Duration> firstRtts(const std::vector<EchoTrace>& traces) {
  std::vector<Duration> out;
  for (const EchoTrace& t : traces) {
    out.push_back(t.arrivals.empty() ? Duration(-1) : t.arrivals.front() - t.sent);
  }
  return out;
}

TEST(EchoTrainTest, SendsEvenlyAndEndsOnceEveryRequestIsAnswered) {
  // Answers slower than the spacing still pair with their own request.
  ScriptedLine line([](const EchoRequest& r) {
    return std::vector<ScriptedLine::Answer>{reply(r.seq == 2 ? 120 : 10)};
  });
  auto traces = RunEchoTrain(Token::Background(), line, kTarget, kOptions);
  ASSERT_THAT(traces, Succeeds());
  const MonoTime start = line.sent_at.front();
  EXPECT_THAT(line.sent_at, ElementsAre(start, start + milliseconds(50), start + milliseconds(100),
                                        start + milliseconds(150)));
  EXPECT_THAT(firstRtts(*traces),
              ElementsAre(milliseconds(10), milliseconds(120), milliseconds(10), milliseconds(10)));
  // Done at the last answer, not at the last request's limit.
  EXPECT_EQ(line.now, start + milliseconds(170));
  EXPECT_EQ(traces->back().deadline, start + milliseconds(650));
}

TEST(EchoTrainTest, OnlyTheTargetsRepliesWithTheTrainsDataCount) {
  ScriptedLine line([](const EchoRequest& r) {
    std::vector<ScriptedLine::Answer> a;
    if (r.seq == 1) {
      a.push_back({.delay = milliseconds(1), .event = {.data = {9, 9}}, .keep_data = true});
      a.push_back({.delay = milliseconds(2), .event = {.target = kRouter}});
      a.push_back({.delay = milliseconds(3),
                   .event = {.kind = EchoAnswer::kTimeExceeded, .from = kRouter}});
      a.push_back({.delay = milliseconds(4), .event = {.seq = 9}});  // no such request
      a.push_back(reply(20));
      a.push_back(reply(21));  // a duplicate
    }
    if (r.seq == 3) a.push_back(reply(510));  // after its limit, read while waiting for #4
    if (r.seq == 4) a.push_back(reply(5));
    return a;
  });
  auto traces = RunEchoTrain(Token::Background(), line, kTarget, kOptions);
  ASSERT_THAT(traces, Succeeds());
  ASSERT_EQ(traces->size(), 4u);
  EXPECT_EQ((*traces)[0].arrivals.size(), 2u);
  EXPECT_THAT(firstRtts(*traces),
              ElementsAre(milliseconds(20), Duration(-1), milliseconds(510), milliseconds(5)));

  EchoWindow w;
  w.Add(*traces);
  EchoFigures f = w.Figures();
  EXPECT_EQ(f.sent, 4);
  EXPECT_EQ(f.received, 2);
  EXPECT_EQ(f.duplicate, 1);
  EXPECT_EQ(f.late, 1);
  EXPECT_EQ(f.loss_pct, 50);
  // Request 2 was never answered: the train waited out the last request's limit.
  EXPECT_EQ(line.now, line.sent_at.back() + milliseconds(500));
}

TEST(EchoTrainTest, RefusalAndCancelFailTheTrain) {
  ScriptedLine refused([](const EchoRequest&) { return std::vector<ScriptedLine::Answer>{}; });
  refused.Refuse();
  EXPECT_THAT(RunEchoTrain(Token::Background(), refused, kTarget, kOptions),
              FailsWith(ErrUnsupported));

  CancelSource source;
  source.Cancel();
  ScriptedLine line([](const EchoRequest&) { return std::vector<ScriptedLine::Answer>{reply(1)}; });
  EXPECT_THAT(RunEchoTrain(source.token(), line, kTarget, kOptions), FailsWith(ErrCancelled));
  EXPECT_TRUE(line.sent_at.empty());

  // No train at all: nothing sent, nothing waited for.
  auto none = RunEchoTrain(Token::Background(), line, kTarget, EchoTrainOptions{.count = 0});
  ASSERT_THAT(none, Succeeds());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace corvane::checks
