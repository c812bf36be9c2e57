#include "app/internal/test_agent.h"

#include <gmock/gmock.h>

#include <atomic>
#include <map>
#include <string>

namespace corvane::app {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr Duration kRealLimit = std::chrono::seconds(10);
constexpr checks::Status kOK = checks::Status::kOK;
constexpr checks::Status kFailed = checks::Status::kFailed;
constexpr checks::Status kUnsupported = checks::Status::kUnsupported;

class CheckLoopTest : public AgentTest {
 protected:
  // Waits (in real time, bounded) until the loop under test sleeps on the fake clock again.
  void settle() { ASSERT_TRUE(clock_.WaitForWaiters(1, kRealLimit)); }
};

TEST_F(CheckLoopTest, RunsAtOnceThenWaitsAnIntervalReadBeforeEachWait) {
  std::atomic<int> steps = 0;
  std::atomic<int64_t> secs = 10;
  spawn(checkLoop(
      [&](const Token&) {
        steps.fetch_add(1);
        return true;
      },
      secs));
  settle();
  EXPECT_EQ(steps.load(), 1);
  clock_.Advance(seconds(9));
  settle();
  EXPECT_EQ(steps.load(), 1);
  // Changed during a wait: that wait keeps its 10 s, the next one takes 60 s.
  secs.store(60);
  clock_.Advance(seconds(1));
  settle();
  EXPECT_EQ(steps.load(), 2);
  clock_.Advance(seconds(59));
  settle();
  EXPECT_EQ(steps.load(), 2);
  clock_.Advance(seconds(1));
  settle();
  EXPECT_EQ(steps.load(), 3);
  // Zero or less waits 30 s.
  secs.store(0);
  clock_.Advance(seconds(60));
  settle();
  EXPECT_EQ(steps.load(), 4);
  clock_.Advance(seconds(29));
  settle();
  EXPECT_EQ(steps.load(), 4);
  clock_.Advance(seconds(1));
  settle();
  EXPECT_EQ(steps.load(), 5);
}

TEST_F(CheckLoopTest, AStepThatSaysStopEndsTheLoopAndCancellationEndsAWait) {
  std::atomic<int> steps = 0;
  std::atomic<int64_t> secs = 5;
  spawn(checkLoop([&](const Token&) { return steps.fetch_add(1) < 1; }, secs));
  settle();
  clock_.Advance(seconds(5));
  agent_->tasks().Wait();  // the second step said stop
  EXPECT_EQ(steps.load(), 2);

  spawn(checkLoop([](const Token&) { return true; }, secs));
  settle();
  root_.Cancel();
  agent_->tasks().Wait();
}

// Each loop waits the interval configured for it, not another's: over 60 s with the
// intervals 7, 11, 31 and 60 s, the loops' results come in the counts those give.
TEST_F(CheckLoopTest, EachLoopWaitsItsOwnInterval) {
  build(options(/*local_only=*/true));
  // A gateway check that fails (no default route) keeps its loop going.
  inspector_->SetDefaultRoute(Unexpected(Error("no default route")));
  protocol::AgentConfig cfg = protocol::DefaultAgentConfig();
  cfg.gateway_interval_seconds = 7;
  cfg.internet_interval_seconds = 11;
  cfg.dns_interval_seconds = 31;
  cfg.http_interval_seconds = 60;
  agent_->managed().apply(cfg, /*persist=*/false);
  agent_->checkLoops().start([this](TaskBody body) { spawn(std::move(body)); });
  ASSERT_TRUE(clock_.WaitForWaiters(4, kRealLimit));
  for (int t = 1; t < 60; ++t) {
    clock_.Advance(seconds(1));
    ASSERT_TRUE(clock_.WaitForWaiters(4, kRealLimit));
  }
  std::map<std::string, int> results;
  for (const nlohmann::json& r : spooled(/*events=*/false)) ++results[r["check_type"]];
  EXPECT_EQ(results, (std::map<std::string, int>{
                         // Steps at 0, 7, ... 56, and the check of the loss at 0.
                         {"gateway", 9 + 1},
                         // Steps at 0, 11, ... 55: an echo, a connect, a quick fetch each.
                         {"icmp", 6},
                         {"tcp", 6},
                         // Steps at 0 and 31, two lookups each.
                         {"dns", 4},
                         // The internet loop's quick fetches and one detailed check at 0.
                         {"https", 6 + 1},
                     }));
}

TEST_F(CheckLoopTest, AnUnsupportedGatewayCheckIsStoredOnceAndEndsItsLoop) {
  // The fake inspector cannot tell the default route: the gateway check is unsupported.
  EXPECT_FALSE(agent_->checkLoops().gatewayStep(root_.token()));
  EXPECT_THAT(logged("gateway check unsupported on this platform; disabling"), SizeIs(1));
  auto checks = spooled(/*events=*/false);
  ASSERT_THAT(checks, SizeIs(1));
  EXPECT_EQ(checks[0]["check_type"], "gateway");
  EXPECT_EQ(checks[0]["status"], "unsupported");
}

checks::Result internet(checks::Status status) {
  return checks::Result{.type = checks::Type::kICMP, .target = "127.0.0.1", .status = status};
}

TEST_F(CheckLoopTest, ReachabilityChangesBecomeEventsAndWakeTheUpload) {
  const Token& t = root_.token();
  // Starts as reachable: a reachable first judgement records nothing.
  agent_->checkLoops().noteReachability(t, {internet(kOK), internet(kOK), internet(kFailed)});
  EXPECT_FALSE(agent_->uploadKick().Pending());

  // 2 of 4 is no majority: lost, with what the gateway said at that moment.
  agent_->checkLoops().noteReachability(
      t, {internet(kOK), internet(kOK), internet(kFailed), internet(kFailed)});
  EXPECT_TRUE(agent_->uploadKick().Pending());
  EXPECT_TRUE(agent_->uploadKick().Wait(t, clock_.Now()));
  agent_->checkLoops().noteReachability(t, {internet(kFailed)});
  EXPECT_FALSE(agent_->uploadKick().Pending());

  // Unsupported results count for nothing: 3 of 3.
  agent_->checkLoops().noteReachability(
      t, {internet(kUnsupported), internet(kOK), internet(kOK), internet(kOK)});
  EXPECT_TRUE(agent_->uploadKick().Pending());

  auto events = spooled(/*events=*/true);
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_EQ(events[0]["event_type"], "internet_lost");
  EXPECT_EQ(events[0]["severity"], "critical");
  EXPECT_EQ(
      events[0]["metadata"],
      (nlohmann::json{{"quorum_ok", "2"},
                      {"quorum_supported", "4"},
                      {"gateway", "unsupported"},
                      {"diagnosis", "upstream"}}));
  EXPECT_EQ(events[1]["event_type"], "internet_restored");
  EXPECT_EQ(events[1]["severity"], "info");
  EXPECT_EQ(events[1]["metadata"], (nlohmann::json{{"quorum_ok", "3"},
                                                   {"quorum_supported", "3"},
                                                   {"outage_seconds", "0"}}));
  // The extra gateway check of the loss is stored like any other result.
  auto checks = spooled(/*events=*/false);
  ASSERT_THAT(checks, SizeIs(1));
  EXPECT_EQ(checks[0]["check_type"], "gateway");

  auto changes = logged("internet reachability changed");
  ASSERT_THAT(changes, SizeIs(2));
  EXPECT_EQ(changes[0]["level"], "warn");
  EXPECT_EQ(changes[0]["reachable"], false);
  EXPECT_EQ(changes[1]["level"], "info");
}

TEST_F(CheckLoopTest, AStepCutShortByTheStopRecordsAndJudgesNothing) {
  root_.Cancel();
  const Token& t = root_.token();
  EXPECT_FALSE(agent_->checkLoops().gatewayStep(t));
  EXPECT_FALSE(agent_->checkLoops().internetStep(t));
  EXPECT_FALSE(agent_->checkLoops().dnsStep(t));
  EXPECT_FALSE(agent_->checkLoops().httpsStep(t));
  EXPECT_THAT(spooled(/*events=*/false), IsEmpty());
  EXPECT_THAT(spooled(/*events=*/true), IsEmpty());
  EXPECT_THAT(logged("internet reachability changed"), IsEmpty());
}

// A stop that lands during the gateway check of a loss ends the step there: the event
// would otherwise be recorded without its "gateway" entry.
TEST_F(CheckLoopTest, AStopDuringTheGatewayCheckOfALossRecordsNothing) {
  CancelSource step(root_.token());
  inspector_->OnDefaultRoute([&step] { step.Cancel(); });
  agent_->checkLoops().noteReachability(step.token(), {internet(kFailed), internet(kFailed)});
  inspector_->OnDefaultRoute(nullptr);
  EXPECT_THAT(spooled(/*events=*/true), IsEmpty());
  EXPECT_THAT(spooled(/*events=*/false), IsEmpty());
  EXPECT_THAT(logged("internet reachability changed"), IsEmpty());
}

// A process killed right after a "check result" line must leave that record in the spool:
// the line comes only once the record is stored.
TEST_F(CheckLoopTest, AResultIsLoggedOnlyOnceTheSpoolHoldsIt) {
  std::vector<int64_t> stored_when_logged;
  Logger::Options options;
  options.threshold = LogLevel::kTrace;
  options.writer = [&](std::string_view record) {
    if (record.find("\"check result\"") != std::string_view::npos) {
      stored_when_logged.push_back(agent_->spool().Counts().checks);
    }
  };
  Options o = this->options();
  o.logger = Logger(std::move(options));
  build(std::move(o));
  agent_->recorder().recordResult(internet(kOK));
  agent_->recorder().recordResult(internet(kFailed));
  EXPECT_THAT(stored_when_logged, ElementsAre(1, 2));
}

TEST_F(CheckLoopTest, ASpoolThatCannotStoreIsLoggedAndTheLoopGoesOn) {
  ASSERT_THAT(agent_->spool().Close(), testing::Succeeds());
  agent_->recorder().recordResult(internet(kFailed));
  agent_->recorder().addEvent(protocol::EventRecord{.event_type = "agent_started"});
  EXPECT_THAT(logged("spool check"), SizeIs(1));
  EXPECT_THAT(logged("spool event"), SizeIs(1));
  EXPECT_EQ(logged("spool check")[0]["level"], "error");
}

}  // namespace
}  // namespace corvane::app
