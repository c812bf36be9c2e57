#include "app/internal/test_agent.h"
#include "spool/spool_test_util.h"
#include "testing/raw_store.h"

#include <gmock/gmock.h>

namespace corvane::app {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class UploadTest : public AgentTest {
 protected:
  void addEvents(int n) {
    for (int i = 0; i < n; ++i) {
      agent_->recorder().addEvent(
          protocol::EventRecord{.event_type = "agent_started", .occurred_at = clock_.WallNow()});
    }
  }
  void addChecks(int n) {
    for (int i = 0; i < n; ++i) {
      agent_->recorder().recordResult(checks::Result{.type = checks::Type::kICMP,
                                                     .target = "127.0.0.1",
                                                     .status = checks::Status::kOK,
                                                     .latency = std::chrono::milliseconds(1),
                                                     .occurred_at = clock_.WallNow()});
    }
  }
  // Puts records in the agent's spool in bulk (a durable commit per record would take
  // minutes for a spool at its cap): the agent goes, the spool is filled, and a new agent
  // opens it.
  void fillSpool(int64_t checks, int64_t events, std::string_view check_record = {},
                 std::string_view event_record = {}) {
    agent_.reset();
    {
      corvane::testing::RawStore raw(dir_ / "spool.db");
      raw.insertCopies("checks", checks,
                       check_record.empty() ? spool::checkJson(0, clock_.WallNow()) : check_record);
      raw.insertCopies("events", events,
                       event_record.empty() ? spool::eventJson(0, clock_.WallNow()) : event_record);
    }
    build(options());
  }
  // The sizes of the batches the service received at `path`, in order.
  std::vector<size_t> batchSizes(const std::string& path) {
    std::vector<size_t> sizes;
    for (const ServiceRequest& r : service_.Requests(path))
      sizes.push_back(r.json["records"].size());
    return sizes;
  }
};

TEST_F(UploadTest, AnEmptySpoolSendsNothing) {
  EXPECT_TRUE(agent_->uploader()->drain(root_.token()));
  EXPECT_THAT(service_.Requests(), IsEmpty());
}

TEST_F(UploadTest, EventsGoFirstInBatchesOfFiveHundredThenChecks) {
  addEvents(1200);
  addChecks(3);
  EXPECT_TRUE(agent_->uploader()->drain(root_.token()));
  EXPECT_THAT(batchSizes("/events"), ElementsAre(500, 500, 200));
  EXPECT_THAT(batchSizes("/checks"), ElementsAre(3));
  auto all = service_.Requests();
  ASSERT_THAT(all, SizeIs(4));
  EXPECT_EQ(all.back().path, "/checks");
  // Uploads are compressed and authorised by the serial; everything acknowledged is gone.
  EXPECT_EQ(all[0].headers["content-encoding"], "gzip");
  EXPECT_EQ(all[0].headers["authorization"], "CorvaneSerial " + agent_->serial());
  EXPECT_EQ(agent_->spool().Counts().events, 0);
  EXPECT_EQ(agent_->spool().Counts().checks, 0);
}

TEST_F(UploadTest, ADrainTakesAtMostTwentyBatchesOfEachKind) {
  fillSpool(/*checks=*/10'600, /*events=*/10'000);
  // Events keep arriving while the first drain runs: more than 10,000 wait in all.
  int event_posts = 0;
  service_.On("/events", [&](const ServiceRequest&) {
    if (++event_posts == 2) addEvents(500);
    return FakeService::json(200, {{"accepted", 500}});
  });
  EXPECT_TRUE(agent_->uploader()->drain(root_.token()));
  EXPECT_THAT(batchSizes("/events"), SizeIs(20));
  EXPECT_THAT(batchSizes("/checks"), SizeIs(20));
  EXPECT_EQ(agent_->spool().Counts().events, 500);
  EXPECT_EQ(agent_->spool().Counts().checks, 600);
  // Events before checks in every drain: the late events lead the next one.
  auto all = service_.Requests();
  EXPECT_EQ(all[19].path, "/events");
  EXPECT_EQ(all[20].path, "/checks");

  EXPECT_TRUE(agent_->uploader()->drain(root_.token()));
  EXPECT_THAT(batchSizes("/events"), SizeIs(21));
  EXPECT_EQ(service_.Requests()[40].path, "/events");
  EXPECT_THAT(batchSizes("/checks"),
              ElementsAre(500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500,
                          500, 500, 500, 500, 500, 500, 100));
  EXPECT_EQ(agent_->spool().Counts().events, 0);
  EXPECT_EQ(agent_->spool().Counts().checks, 0);
}

// Records that no longer read are left out of their batch, which still carries the rest;
// the batch says so once, with how many and why the first did not read, however often it
// is sent, and they leave the spool with it.
TEST_F(UploadTest, RecordsThatNoLongerReadAreCountedAndTheRestGoOut) {
  fillSpool(/*checks=*/2, /*events=*/0, R"({"check_type":)");
  addChecks(1);
  service_.On("/checks", [](const ServiceRequest&) {
    return FakeService::json(503, {{"code", "busy"}, {"message", "later"}});
  });
  EXPECT_FALSE(agent_->uploader()->drain(root_.token()));
  service_.On("/checks", [](const ServiceRequest&) {
    return FakeService::json(200, {{"accepted", 1}});
  });
  EXPECT_TRUE(agent_->uploader()->drain(root_.token()));

  auto sent = service_.Requests("/checks");
  ASSERT_THAT(sent, SizeIs(2));
  EXPECT_EQ(sent[1].json["batch_id"], sent[0].json["batch_id"]);
  ASSERT_EQ(sent[1].json["records"].size(), 1u);
  EXPECT_EQ(sent[1].json["records"][0]["target"], "127.0.0.1");
  EXPECT_EQ(agent_->spool().Counts().checks, 0);

  auto noted = logged("stored records do not read; left out of the upload");
  ASSERT_THAT(noted, SizeIs(1));
  EXPECT_EQ(noted[0]["level"], "warn");
  EXPECT_EQ(noted[0]["kind"], "checks");
  EXPECT_EQ(noted[0]["batch_id"], sent[0].json["batch_id"]);
  EXPECT_EQ(noted[0]["count"], 2);
  EXPECT_EQ(noted[0]["error"],
            protocol::ParseJson<protocol::CheckRecord>(R"({"check_type":)").error().Text());
  EXPECT_EQ(agent_->uploader()->unreadableRecords(), 2);
}

TEST_F(UploadTest, AFailedEventBatchStopsTheDrainAndGoesAgainUnderItsID) {
  addEvents(2);
  addChecks(2);
  service_.On("/events", [](const ServiceRequest&) {
    return FakeService::json(500, {{"code", "internal"}, {"message", "try later"}});
  });
  EXPECT_FALSE(agent_->uploader()->drain(root_.token()));
  EXPECT_THAT(service_.Requests("/checks"), IsEmpty());
  auto failed = logged("telemetry upload failed; will retry");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_EQ(failed[0]["error"], "server returned 500 internal: try later");

  // Accepted, as a repeat, the next time: the batch leaves the spool.
  service_.On("/events", [](const ServiceRequest&) {
    return FakeService::json(200, {{"accepted", 0}, {"duplicate", true}});
  });
  addEvents(1);
  EXPECT_TRUE(agent_->uploader()->drain(root_.token()));
  auto sent = service_.Requests("/events");
  ASSERT_THAT(sent, SizeIs(3));
  EXPECT_EQ(sent[0].json["batch_id"], sent[1].json["batch_id"]);
  EXPECT_EQ(sent[1].json["records"].size(), 2u);
  EXPECT_NE(sent[2].json["batch_id"], sent[1].json["batch_id"]);
  EXPECT_EQ(agent_->spool().Counts().events, 0);
  EXPECT_THAT(batchSizes("/checks"), ElementsAre(2));
}

TEST_F(UploadTest, OnlyATwoHundredThatReadsAsAReplyAcknowledges) {
  struct Case {
    std::string_view name;
    testing::TestResponse answer;
  };
  testing::TestResponse not_json;
  not_json.body = "<html>ok</html>";
  testing::TestResponse created = FakeService::json(201, {{"accepted", 1}});
  for (const Case& c : {Case{"201", created}, Case{"200 with HTML", not_json}}) {
    SCOPED_TRACE(c.name);
    service_.On("/checks", [answer = c.answer](const ServiceRequest&) { return answer; });
    addChecks(1);
    EXPECT_FALSE(agent_->uploader()->drain(root_.token()));
    EXPECT_GT(agent_->spool().Counts().checks, 0);
  }
}

TEST_F(UploadTest, TheLoopDrainsOnItsIntervalAndAtOnceOnAKick) {
  Options o = options();
  o.upload_interval = seconds(10);
  build(std::move(o));
  addChecks(1);
  spawn([this](const Token& t) { agent_->uploader()->loop(t); });
  ASSERT_TRUE(clock_.WaitForWaiters(1, seconds(10)));
  EXPECT_THAT(service_.Requests(), IsEmpty());  // no drain at start-up
  clock_.Advance(seconds(10));
  ASSERT_TRUE(clock_.WaitForWaiters(1, seconds(10)));
  EXPECT_THAT(batchSizes("/checks"), ElementsAre(1));

  addChecks(1);
  agent_->recorder().kickUpload();
  ASSERT_TRUE(clock_.WaitForWaiters(1, seconds(10)));
  // The kick may be taken before or after the loop went back to sleep; either way one
  // drain follows it without any time passing.
  for (int i = 0; i < 1000 && batchSizes("/checks").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(batchSizes("/checks"), ElementsAre(1, 1));
}

// A wake-up that arrives while a drain runs is not lost: what it announced goes out in one
// more drain, at once. Three of them make one drain, not three.
TEST_F(UploadTest, WakeUpsDuringADrainGiveOneMoreDrain) {
  std::atomic<int> check_posts = 0, event_posts = 0;
  service_.On("/checks", [&](const ServiceRequest&) {
    const int n = ++check_posts;
    if (n == 1) {
      // The drain is past its events: this one needs another drain.
      addEvents(1);
      for (int i = 0; i < 3; ++i) agent_->recorder().kickUpload();
    } else if (n == 2) {
      // Past the events of the second drain too; only a third drain would send it now.
      addEvents(1);
    }
    return FakeService::json(200, {{"accepted", 1}});
  });
  service_.On("/events", [&](const ServiceRequest&) {
    // Sent by the second drain's checks, which follow.
    if (++event_posts == 1) addChecks(1);
    return FakeService::json(200, {{"accepted", 1}});
  });
  addChecks(1);
  spawn([this](const Token& t) { agent_->uploader()->loop(t); });
  ASSERT_TRUE(clock_.WaitForWaiters(1, seconds(10)));
  clock_.Advance(seconds(10));
  ASSERT_TRUE(clock_.WaitForWaiters(1, seconds(10)));
  EXPECT_EQ(check_posts.load(), 2);
  EXPECT_EQ(event_posts.load(), 1);
  EXPECT_EQ(agent_->spool().Counts().events, 1);
  // The last event waits for the interval.
  clock_.Advance(seconds(10));
  ASSERT_TRUE(clock_.WaitForWaiters(1, seconds(10)));
  EXPECT_EQ(event_posts.load(), 2);
}

// Without a service nothing leaves the spool but by age: the prune runs in local-only mode.
TEST_F(UploadTest, LocalOnlyPrunesToo) {
  build(options(/*local_only=*/true));
  agent_->recorder().addEvent(
      protocol::EventRecord{.event_type = "old", .occurred_at = clock_.WallNow() - hours(25)});
  agent_->Start();
  // The internet, DNS and HTTPS loops and the prune wait for their time.
  ASSERT_TRUE(clock_.WaitForWaiters(4, seconds(20)));
  auto types = [&] {
    std::vector<std::string> out;
    for (const nlohmann::json& e : spooled(/*events=*/true)) out.push_back(e["event_type"]);
    return out;
  };
  EXPECT_THAT(types(), ::testing::Contains("old"));
  clock_.Advance(hours(1));
  ASSERT_TRUE(clock_.WaitForWaiters(4, seconds(20)));
  EXPECT_THAT(types(), ::testing::Not(::testing::Contains("old")));
  EXPECT_THAT(types(), ::testing::Contains("agent_started"));
}

TEST_F(UploadTest, PrunesHourlyRecordsOlderThanADay) {
  clock_.SetWall(Timestamp::FromUnix(1797336000, 0));
  agent_->recorder().addEvent(
      protocol::EventRecord{.event_type = "old", .occurred_at = clock_.WallNow() - hours(25)});
  agent_->recorder().addEvent(
      protocol::EventRecord{.event_type = "new", .occurred_at = clock_.WallNow() - hours(23)});
  spawn([this](const Token& t) { agent_->pruner().loop(t); });
  ASSERT_TRUE(clock_.WaitForWaiters(1, seconds(10)));
  EXPECT_EQ(agent_->spool().Counts().events, 2);
  clock_.Advance(hours(1));
  ASSERT_TRUE(clock_.WaitForWaiters(1, seconds(10)));
  EXPECT_EQ(agent_->spool().Counts().events, 1);
}

}  // namespace
}  // namespace corvane::app
