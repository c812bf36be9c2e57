/*
 * Drives heartbeats of a whole agent against a fake service, on a clock the tests move by hand,
 * and checks what was sent and what the reply changed. Replies are scripted with reply() and
 * config(), beat() runs one heartbeat on the test's own thread, and the test then looks at the
 * managed configuration, the log, the spooled events, the banner or the upload kick. One test runs
 * the real loop in the background instead. State carries over between the beats of a test, so
 * their order matters.
 */
#include "app/internal/test_agent.h"
#include "base/file.h"
#include "version/version.h"

#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <latch>

namespace corvane::app {
namespace {

using std::chrono::seconds;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The defaults ask for nothing: a poll interval of 0 keeps the current one, and a desired revision
// of 0 is not newer than the 0 a fresh agent has in force.
nlohmann::json reply(std::string claim, int64_t poll = 0, int64_t desired = 0) {
  return {{"request_id", "r1"},
          {"server_time", "2026-12-15T12:00:00Z"},
          {"claim_status", std::move(claim)},
          {"site_id", "site-7"},
          {"desired_config_revision", desired},
          {"poll_interval_seconds", poll}};
}

// The distinct intervals 7, 11 and 31 let a test tell the fields apart. http_secs is left to the
// caller because 0 there makes the configuration invalid. Without targets, public_targets is sent
// as null.
nlohmann::json config(int64_t revision, int64_t http_secs, nlohmann::json targets = nullptr) {
  return {{"config",
           {{"revision", revision},
            {"interface", ""},
            {"gateway_interval_seconds", 7},
            {"internet_interval_seconds", 11},
            {"dns_interval_seconds", 31},
            {"http_interval_seconds", http_secs},
            {"public_targets", std::move(targets)},
            {"update_channel", "stable"},
            {"log_level", "info"}}}};
}

class HeartbeatTest : public AgentTest {
 protected:
  // Returns the interval after one heartbeat that began with 30 s, so 30 s back means it was left
  // alone.
  Duration beat() {
    Duration interval = seconds(30);
    agent_->heartbeat()->once(root_.token(), interval);
    return interval;
  }
};

TEST_F(HeartbeatTest, CarriesIdentityHealthAndNetwork) {
  inspector_->SetDefaultRoute(
      platform::RouteInfo{.interface_name = "eth0", .gateway = IpAddr::V4(192, 168, 77, 1)});
  inspector_->SetDNSResolvers(std::vector<IpAddr>{IpAddr::V4(192, 168, 77, 1)});
  inspector_->SetInterfaces(std::vector<platform::InterfaceInfo>{
      {.name = "lo", .addrs = {IpPrefix(IpAddr::V4(127, 0, 0, 1), 8)}},
      {.name = "eth0",
       .hardware_addr = "02:00:00:00:00:10",
       .addrs = {IpPrefix(IpAddr::V4(192, 168, 77, 10), 24)}}});
  agent_->recorder().addEvent(protocol::EventRecord{.event_type = "agent_started"});
  // 61.9 s of uptime on the test's clock, reported below as 61 since the fraction is dropped.
  clock_.Advance(seconds(61) + std::chrono::milliseconds(900));
  beat();

  auto sent = service_.Requests("/heartbeat");
  ASSERT_THAT(sent, SizeIs(1));
  const nlohmann::json& hb = sent[0].json;
  EXPECT_EQ(sent[0].headers.count("content-encoding"), 0u);
  EXPECT_EQ(hb["version"], std::string(version::Version));
  EXPECT_EQ(hb["platform"], std::string(version::OS));
  EXPECT_EQ(hb["architecture"], std::string(version::Arch));
  EXPECT_EQ(hb["run_id"], agent_->runID());
  EXPECT_EQ(hb["config_revision"], 0);
  // The whole object is compared, so a member sent for a value not known, such as an empty
  // diagnosis, would fail here too.
  EXPECT_EQ(hb["network"], (nlohmann::json{{"interface_name", "eth0"},
                                           {"hardware_addr", "02:00:00:00:00:10"},
                                           {"addresses", {"192.168.77.10/24"}},
                                           {"gateway", "192.168.77.1"},
                                           {"dns_resolvers", {"192.168.77.1"}}}));
  EXPECT_EQ(hb["health"]["uptime_seconds"], 61);
  EXPECT_EQ(hb["health"]["spool_events"], 1);
  EXPECT_EQ(hb["health"]["spool_checks"], 0);
  EXPECT_GE(hb["health"]["num_goroutine"], 1);
  EXPECT_FALSE(hb["health"].contains("temperature"));
}

TEST_F(HeartbeatTest, TheClaimNoticeIsPrintedOnlyAfterTheAgentSawItselfUnclaimed) {
  // claimed_ starts false, so the first claimed reply is already a change: it is logged and kicks
  // an upload, but saw_unclaimed_ is still false and the notice is held back.
  service_.Heartbeat(reply("claimed"));
  beat();
  EXPECT_THAT(logged("agent claimed"), SizeIs(1));
  EXPECT_EQ(logged("agent claimed")[0]["site_id"], "site-7");
  EXPECT_EQ(banner_.str(), "");
  EXPECT_TRUE(agent_->uploadKick().Wait(root_.token(), clock_.Now()));

  beat();  // still claimed: nothing new
  EXPECT_THAT(logged("agent claimed"), SizeIs(1));

  service_.Heartbeat(reply("Claimed"));  // only the exact word counts
  beat();
  // The reply before counted as unclaimed, which cleared claimed_ and set saw_unclaimed_. This
  // claim is therefore a change again, and the first one to print the notice.
  service_.Heartbeat(reply("claimed"));
  beat();
  EXPECT_THAT(logged("agent claimed"), SizeIs(2));
  EXPECT_EQ(banner_.str(),
            "\n  Agent claimed \xe2\x80\x94 it now also appears in your dashboard.\n\n");
  EXPECT_TRUE(agent_->uploadKick().Pending());
}

TEST_F(HeartbeatTest, PollIntervalIsTakenWhenPositiveCappedAndIgnoredWhenFixed) {
  struct Case {
    std::string_view name;
    Duration fixed;
    int64_t poll;
    Duration want;
  };
  // The last case wants 30 s, not 5: with a fixed interval once() leaves the caller's value alone,
  // and it is loop() that puts the 5 s in force.
  const Case kCases[] = {
      {"positive", Duration::zero(), 60, seconds(60)},
      {"zero keeps the current value", Duration::zero(), 0, seconds(30)},
      {"negative keeps it too", Duration::zero(), -5, seconds(30)},
      {"huge is capped at a day", Duration::zero(), int64_t{1} << 62, std::chrono::hours(24)},
      {"fixed by the options", seconds(5), 60, seconds(30)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Options o = options();
    o.heartbeat_interval = c.fixed;
    build(std::move(o));
    service_.Heartbeat(reply("unclaimed", c.poll));
    EXPECT_EQ(beat(), c.want);
  }
}

// A poll interval stays in force until the service names another: a later 0 keeps it.
TEST_F(HeartbeatTest, ThePollIntervalHoldsAtTheLoopUntilAnotherIsNamed) {
  std::atomic<int> beats = 0;
  service_.On("/heartbeat", [&](const ServiceRequest&) {
    return FakeService::json(200, reply("unclaimed", beats.fetch_add(1) == 0 ? 60 : 0));
  });
  // loop() keeps the interval in a local variable, so only running it can show a value lasting
  // from one heartbeat to the next; beat() starts from 30 s each time.
  spawn([this](const Token& t) { agent_->heartbeat()->loop(t); });
  struct Step {
    Duration advance;
    int beats;
  };
  // 60 s after the first heartbeat, then 60 s again although the second one said 0.
  const Step kSteps[] = {
      {seconds(0), 1}, {seconds(59), 1}, {seconds(1), 2}, {seconds(59), 2}, {seconds(1), 3}};
  for (const Step& s : kSteps) {
    clock_.Advance(s.advance);
    // The loop has to be asleep on the clock before the next Advance, or that time would pass
    // before its wait had begun.
    ASSERT_TRUE(clock_.WaitForWaiters(1, seconds(10)));
    EXPECT_EQ(beats.load(), s.beats);
  }
}

TEST_F(HeartbeatTest, AFailedHeartbeatIsLoggedAndChangesNothing) {
  service_.On("/heartbeat", [](const ServiceRequest&) {
    return FakeService::json(502, nlohmann::json::object());
  });
  EXPECT_EQ(beat(), seconds(30));
  auto failed = logged("heartbeat failed; will retry");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_EQ(failed[0]["error"], "server returned status 502");
  EXPECT_FALSE(agent_->heartbeat()->claimed());
}

TEST_F(HeartbeatTest, ANewerValidConfigurationIsAppliedSavedAndReported) {
  service_.Heartbeat(reply("unclaimed", 0, 4));
  service_.On("/config", [](const ServiceRequest&) {
    return FakeService::json(200, config(4, 120, {"127.0.0.2", "127.0.0.2:8443"}));
  });
  beat();
  EXPECT_EQ(agent_->managed().revision(), 4);
  EXPECT_EQ(agent_->managed().intervals().gateway.load(), 7);
  EXPECT_EQ(agent_->managed().intervals().internet.load(), 11);
  EXPECT_EQ(agent_->managed().intervals().dns.load(), 31);
  EXPECT_EQ(agent_->managed().intervals().https.load(), 120);
  auto runner = agent_->managed().runner();
  // The one public_targets list is split: the bare address is pinged, and the one with a port
  // becomes a TCP target.
  EXPECT_EQ(runner->cfg().ping_targets, std::vector<IpAddr>{IpAddr::V4(127, 0, 0, 2)});
  EXPECT_EQ(runner->cfg().tcp_targets, std::vector<std::string>{"127.0.0.2:8443"});
  auto saved = config::LoadLocal(dir_.Path());
  ASSERT_THAT(saved, testing::Succeeds());
  EXPECT_EQ(saved->managed.revision, 4);
  EXPECT_EQ(logged("configuration applied")[0]["revision"], 4);
  auto events = spooled(/*events=*/true);
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0]["event_type"], "config_applied");
  EXPECT_FALSE(events[0].contains("severity"));
  EXPECT_EQ(events[0]["metadata"], (nlohmann::json{{"revision", "4"}}));
  EXPECT_TRUE(agent_->uploadKick().Pending());

  // The revision in force is what the service asks for: nothing more is fetched.
  beat();
  EXPECT_THAT(service_.Requests("/config"), SizeIs(1));
}

TEST_F(HeartbeatTest, AnInvalidConfigurationIsRefusedEveryTimeItIsOffered) {
  // An HTTP interval of 0 is refused, so the revision in force stays 0 and 9 is newer again at the
  // second heartbeat: two fetches, two errors, two events.
  service_.Heartbeat(reply("unclaimed", 0, 9));
  service_.On("/config",
              [](const ServiceRequest&) { return FakeService::json(200, config(9, 0)); });
  // Comparing the pointer afterwards shows that the runner was not replaced, which equal settings
  // alone could not show.
  auto before = agent_->managed().runner();
  beat();
  beat();
  EXPECT_EQ(agent_->managed().revision(), 0);
  EXPECT_EQ(agent_->managed().intervals().https.load(), 60);
  EXPECT_EQ(agent_->managed().runner(), before);
  EXPECT_THAT(config::LoadLocal(dir_.Path())->managed, protocol::DefaultAgentConfig());
  auto rejected = logged("rejected invalid configuration");
  ASSERT_THAT(rejected, SizeIs(2));
  EXPECT_EQ(rejected[0]["level"], "error");
  EXPECT_EQ(rejected[0]["revision"], 9);
  auto events = spooled(/*events=*/true);
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_EQ(events[0]["event_type"], "config_failed");
  EXPECT_EQ(events[0]["severity"], "warning");
  EXPECT_EQ(events[0]["metadata"], (nlohmann::json{{"revision", "9"}}));
  // A refusal records its event without kicking an upload, unlike an applied configuration.
  EXPECT_FALSE(agent_->uploadKick().Pending());
}

// One agent is offered four revisions in turn: 5 (rate 9) is refused and leaves 0 in force, 6
// (rate 0.4) applies, 7 (jitter threshold 0) is refused and leaves 6, and 8 applies. Each must be
// higher than the one in force, or it would not be fetched.
TEST_F(HeartbeatTest, TheQualitySettingsApplyAndOutOfRangeOnesAreRefused) {
  service_.Heartbeat(reply("unclaimed", 0, 5));
  service_.On("/config", [](const ServiceRequest&) {
    nlohmann::json body = config(5, 60);
    body["config"]["quality_rate_per_second"] = 9;
    return FakeService::json(200, body);
  });
  beat();
  EXPECT_EQ(agent_->managed().revision(), 0);
  EXPECT_THAT(logged("rejected invalid configuration"), SizeIs(1));

  service_.Heartbeat(reply("unclaimed", 0, 6));
  service_.On("/config", [](const ServiceRequest&) {
    nlohmann::json body = config(6, 60);
    body["config"]["quality_rate_per_second"] = 0.4;
    return FakeService::json(200, body);
  });
  beat();
  EXPECT_EQ(agent_->managed().revision(), 6);
  EXPECT_EQ(agent_->managed().quality().rate_per_second, 0.4);
  // The running agent samples on its own: its checks send no train.
  EXPECT_EQ(agent_->managed().runner()->cfg().quality_train.count, 0);
  EXPECT_EQ(config::LoadLocal(dir_.Path())->managed.quality_rate_per_second, 0.4);

  service_.Heartbeat(reply("unclaimed", 0, 7));
  service_.On("/config", [](const ServiceRequest&) {
    nlohmann::json body = config(7, 60);
    body["config"]["quality_jitter_threshold_ms"] = 0;
    return FakeService::json(200, body);
  });
  beat();
  EXPECT_EQ(agent_->managed().revision(), 6);

  service_.Heartbeat(reply("unclaimed", 0, 8));
  service_.On("/config", [](const ServiceRequest&) {
    nlohmann::json body = config(8, 60);
    body["config"]["quality_loss_threshold_pct"] = 5;
    body["config"]["quality_jitter_threshold_ms"] = 12.5;
    return FakeService::json(200, body);
  });
  beat();
  EXPECT_EQ(agent_->managed().revision(), 8);
  // Revision 8 names no rate, and the 0.4 of revision 6 does not carry over: a configuration
  // replaces the earlier settings and is not merged into them. The 12.5 ms threshold reads back as
  // 12500 microseconds.
  const QualitySettings q = agent_->managed().quality();
  EXPECT_EQ(q.rate_per_second, 1) << "a configuration without the rate keeps the built-in one";
  EXPECT_EQ(q.thresholds.loss_pct, 5);
  EXPECT_EQ(q.thresholds.jitter, std::chrono::microseconds(12500));
}

TEST_F(HeartbeatTest, AConfigurationThatCannotBeSavedStaysInForce) {
  // A directory, not empty, where config.json should be: it cannot be replaced.
  std::filesystem::remove(dir_ / "config.json");
  std::filesystem::create_directories(std::filesystem::path(dir_ / "config.json") / "in-the-way");
  service_.Heartbeat(reply("unclaimed", 0, 3));
  service_.On("/config",
              [](const ServiceRequest&) { return FakeService::json(200, config(3, 45)); });
  beat();
  // The failed save is logged and no more. The new revision still counts as the one in force, so
  // the next heartbeat would not fetch it again.
  EXPECT_THAT(logged("persist managed config"), SizeIs(1));
  EXPECT_EQ(agent_->managed().revision(), 3);
  EXPECT_EQ(agent_->managed().intervals().https.load(), 45);
}

TEST_F(HeartbeatTest, AFailedFetchIsLoggedWithoutAnEvent) {
  service_.Heartbeat(reply("unclaimed", 0, 3));
  service_.On("/config", [](const ServiceRequest&) {
    return FakeService::json(503, {{"code", "busy"}, {"message", "later"}});
  });
  beat();
  auto failed = logged("fetch config");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_EQ(failed[0]["error"], "server returned 503 busy: later");
  // A failed fetch returns before there is a configuration whose revision an event could report.
  EXPECT_THAT(spooled(/*events=*/true), IsEmpty());
}

TEST_F(HeartbeatTest, GatewayIdentificationRunsOncePerGatewayAndOutlivesTheHeartbeat) {
  inspector_->SetDefaultRoute(
      platform::RouteInfo{.interface_name = "eth0", .gateway = IpAddr::V4(192, 168, 77, 1)});
  inspector_->SetGatewayMAC(std::string("00:00:0c:12:34:56"));
  std::atomic<int> identified = 0;
  // Held until the first heartbeat has gone, which therefore cannot carry the findings.
  std::latch first_sent(1);
  identify_ = [&](const Token&, const IpAddr&) {
    first_sent.wait();
    identified.fetch_add(1);
    return Expected<gatewayinfo::Info>(
        gatewayinfo::Info{.manufacturer = "Maker", .model_name = "RT-1000"});
  };
  // That this returns while identify_ is still blocked on the latch shows that the heartbeat does
  // not wait for the identification.
  beat();
  first_sent.count_down();
  // Waits until the findings are stored, so that the second heartbeat is sure to carry them.
  agent_->identifications().Wait();
  beat();
  agent_->identifications().Wait();
  EXPECT_EQ(identified.load(), 1);
  auto sent = service_.Requests("/heartbeat");
  ASSERT_THAT(sent, SizeIs(2));
  EXPECT_FALSE(sent[0].json["network"].contains("gateway_mac"));
  EXPECT_EQ(sent[1].json["network"]["gateway_mac"], "00:00:0c:12:34:56");
  // The vendor comes from the MAC when the table knows it, else from the device.
  EXPECT_FALSE(sent[1].json["network"]["gateway_vendor"].get<std::string>().empty());
  EXPECT_EQ(sent[1].json["network"]["gateway_model"], "RT-1000");
  EXPECT_THAT(logged("gateway identified"), SizeIs(1));

  // Another gateway is identified afresh.
  inspector_->SetDefaultRoute(
      platform::RouteInfo{.interface_name = "eth0", .gateway = IpAddr::V4(192, 168, 77, 2)});
  inspector_->SetGatewayMAC(std::string(""));
  identify_ = [&](const Token&, const IpAddr&) {
    identified.fetch_add(1);
    return Expected<gatewayinfo::Info>(gatewayinfo::Info{});
  };
  beat();
  agent_->identifications().Wait();
  // An empty answer completes the identification all the same; only the log line needs a MAC or a
  // model.
  EXPECT_EQ(identified.load(), 2);
  EXPECT_THAT(logged("gateway identified"), SizeIs(1));  // nothing found: nothing logged
}

TEST_F(HeartbeatTest, WithoutARouteTheInterfacesAreNotAskedFor) {
  // No default route is set, and the network is then sent as an empty object, not left out.
  beat();
  EXPECT_EQ(inspector_->InterfacesCalls(), 0);
  EXPECT_EQ(service_.Requests("/heartbeat")[0].json["network"], nlohmann::json::object());
}

}  // namespace
}  // namespace corvane::app
