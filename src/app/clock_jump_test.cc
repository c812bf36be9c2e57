// The wall clock moving under a running agent: a correction of an hour back or a day
// forward must not change how often the loops run (they wait on the monotonic clock), while
// what they record carries the wall time of the moment; and a prune must not take a clock
// set forward for a day that passed.
#include "app/internal/test_agent.h"

#include <gmock/gmock.h>

#include <atomic>
#include <string>
#include <vector>

namespace corvane::app {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAreArray;

constexpr Duration kRealLimit = std::chrono::seconds(20);

class ClockJumpTest : public AgentTest {
 protected:
  void settle(size_t waiters) { ASSERT_TRUE(clock_.WaitForWaiters(waiters, kRealLimit)); }

  void addEvent(std::string type) {
    agent_->recorder().addEvent(
        protocol::EventRecord{.event_type = std::move(type), .occurred_at = clock_.WallNow()});
  }
  // Moves the monotonic clock on an hour at a time, letting the prune loop take each tick.
  void advanceHours(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(hours(1));
      settle(1);
    }
  }
  int64_t events() { return agent_->spool().Counts().events; }
};

TEST_F(ClockJumpTest, LoopsKeepTheirCadenceAndRecordsCarryTheWallTime) {
  Options o = options();
  o.heartbeat_interval = seconds(25);
  o.upload_interval = seconds(15);
  build(std::move(o));
  spawn([this](const Token& t) { agent_->heartbeat()->loop(t); });
  spawn([this](const Token& t) { agent_->uploader()->loop(t); });
  settle(2);
  const Timestamp start = clock_.WallNow();
  clock_.Advance(seconds(2));
  settle(2);

  // The DNS loop starts 2 s later, so that no drain runs while a step adds records.
  std::atomic<int64_t> dns_secs = 10;
  std::vector<std::string> stamps;  // the wall time of each DNS step, once per result
  auto stamp = [&] {
    for (int i = 0; i < 2; ++i) stamps.push_back(FormatRFC3339(clock_.WallNow()));
  };
  stamp();
  spawn(checkLoop([this](const Token& t) { return agent_->checkLoops().dnsStep(t); }, dns_secs));
  settle(3);
  for (int t = 3; t <= 60; ++t) {
    clock_.Advance(seconds(1));
    if (t % 10 == 2) stamp();
    settle(3);
    // Between steps: an hour back early on, a day forward later.
    if (t == 5) clock_.SetWall(start + seconds(t) - hours(1));
    if (t == 35) clock_.SetWall(start + seconds(t) - hours(1) + hours(24));
  }

  // Heartbeats every 25 s from 0, drains every 15 s from 15, DNS steps every 10 s from 2.
  EXPECT_EQ(service_.Requests("/heartbeat").size(), 3u);
  EXPECT_EQ(service_.Requests("/checks").size(), 4u);
  std::vector<std::string> recorded;
  for (const ServiceRequest& r : service_.Requests("/checks")) {
    for (const auto& rec : r.json["records"]) recorded.push_back(rec["occurred_at"]);
  }
  for (const auto& rec : spooled(/*events=*/false)) recorded.push_back(rec["occurred_at"]);
  EXPECT_EQ(stamps.size(), 12u);
  EXPECT_THAT(recorded, ElementsAreArray(stamps));
}

// Before the fix, the first prune after the jump forward deleted every record stamped
// before it, although none had waited more than an hour.
TEST_F(ClockJumpTest, PruneKeepsRecordsThroughAJumpForwardAndBack) {
  const Timestamp start = clock_.WallNow();
  addEvent("before the jump");
  spawn([this](const Token& t) { agent_->pruner().loop(t); });
  settle(1);
  clock_.Advance(minutes(30));
  settle(1);
  clock_.SetWall(start + minutes(30) + hours(24));
  addEvent("while a day ahead");
  clock_.Advance(minutes(30));
  settle(1);
  EXPECT_EQ(events(), 2);

  clock_.SetWall(start + hours(1));
  addEvent("after the jump back");
  advanceHours(23);
  EXPECT_EQ(events(), 3);
  // Now the first record has waited more than a day. The one stamped a day ahead ends the
  // run of old records, and the one behind it waits with it.
  advanceHours(1);
  EXPECT_EQ(events(), 2);
}

// A box that starts with a stale clock and is set right soon after: what was recorded before
// the correction is kept for a day of its real age, not deleted at the first prune.
TEST_F(ClockJumpTest, PruneKeepsRecordsStampedBeforeABootTimeCorrection) {
  const Timestamp stale = clock_.WallNow();
  addEvent("stamped by the stale clock");
  spawn([this](const Token& t) { agent_->pruner().loop(t); });
  settle(1);
  clock_.Advance(minutes(10));
  settle(1);
  clock_.SetWall(stale + minutes(10) + hours(72));
  addEvent("stamped by the corrected clock");
  clock_.Advance(minutes(50));
  settle(1);
  EXPECT_EQ(events(), 2);
  advanceHours(23);
  EXPECT_EQ(events(), 2);
  advanceHours(1);
  EXPECT_EQ(events(), 0);
}

}  // namespace
}  // namespace corvane::app
