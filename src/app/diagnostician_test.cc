#include "app/internal/test_agent.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace corvane::app {
namespace {

using checks::Result;
using checks::Status;
using checks::Type;
using diagnosis::Word;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr Duration kRealLimit = std::chrono::seconds(10);
const IpAddr kGateway = IpAddr::V4(192, 168, 77, 1);
const IpAddr kOtherGateway = IpAddr::V4(10, 0, 0, 1);
const IpAddr kEdge = IpAddr::V4(198, 18, 0, 1);

// --- the degradation events, one diagnosis after another ------------------------------------

struct DegradationCase {
  const char* name;
  std::vector<Word> words;
  // "degraded WORD" or "degradation_cleared WORD (PREVIOUS)", one per event, in order.
  std::vector<std::string> events;
};

TEST(DegradationEventTest, StartsChangesAndClears) {
  const DegradationCase kCases[] = {
      {"healthy throughout", {Word::kNone, Word::kNone, Word::kPartial, Word::kNone}, {}},
      {"raised once while it lasts",
       {Word::kNone, Word::kDNSLocal, Word::kDNSLocal, Word::kDNSLocal},
       {"degraded dns_local"}},
      {"cleared by none", {Word::kCaptivePortal, Word::kNone}, {"degraded captive_portal",
                                                                "degradation_cleared none (captive_portal)"}},
      {"cleared by partial",
       {Word::kTLSIntercepted, Word::kPartial, Word::kPartial},
       {"degraded tls_intercepted", "degradation_cleared partial (tls_intercepted)"}},
      {"a new word is a new event",
       {Word::kDNSLocal, Word::kDNS, Word::kServiceUnreachable, Word::kNone},
       {"degraded dns_local", "degraded dns", "degraded service_unreachable",
        "degradation_cleared none (service_unreachable)"}},
      // Faults of reachability are not degradations and clear nothing: their events are
      // the internet's.
      {"a loss in between neither raises nor clears",
       {Word::kDNS, Word::kUpstream, Word::kDNS, Word::kNone},
       {"degraded dns", "degradation_cleared none (dns)"}},
      {"again after clearing",
       {Word::kDNS, Word::kNone, Word::kDNS},
       {"degraded dns", "degradation_cleared none (dns)", "degraded dns"}},
  };
  for (const DegradationCase& c : kCases) {
    std::optional<Word> degraded;
    std::vector<std::string> got;
    for (Word w : c.words) {
      auto e = DegradationEvent(degraded, diagnosis::Diagnosis{.word = w, .explanation = "E."},
                                Timestamp());
      if (!e) continue;
      const protocol::StringMap& m = *e->metadata;
      if (e->event_type == "degraded") {
        EXPECT_EQ(e->severity, "warning") << c.name;
        EXPECT_EQ(m.at("explanation"), "E.") << c.name;
        got.push_back("degraded " + m.at("diagnosis"));
      } else {
        EXPECT_EQ(e->severity, "info") << c.name;
        got.push_back(e->event_type + " " + m.at("diagnosis") + " (" + m.at("previous_diagnosis") +
                      ")");
      }
    }
    EXPECT_EQ(got, c.events) << c.name;
  }
}

// --- the component in the agent ---------------------------------------------------------------

Result result(Type type, std::string target, Status status, std::string category = "") {
  return Result{.type = type,
                .target = std::move(target),
                .status = status,
                .error_category = std::move(category)};
}

std::vector<Result> internetResults(Status status) {
  const char* category = status == Status::kOK ? "" : "timeout";
  return {result(Type::kICMP, "1.1.1.1", status, category),
          result(Type::kTCP, "1.1.1.1:443", status, category),
          result(Type::kHTTPS, "https://check.test/", status, category)};
}

std::vector<Result> dnsResults(Status local, Status public_one) {
  return {result(Type::kDNS, "probe.test via 192.168.77.1", local,
                 local == Status::kOK ? "" : "timeout"),
          result(Type::kDNS, "probe.test via 1.1.1.1", public_one,
                 public_one == Status::kOK ? "" : "timeout")};
}

// A path on which the gateway answers at TTL 1 and, when `edge` is given, the ISP's edge at
// TTL 2; nothing further.
checks::Path pathTo(std::optional<IpAddr> edge, bool reached = false) {
  checks::Path p;
  p.hops.resize(checks::kMaxHops);
  p.hops[0] = checks::PathHop{.addr = kGateway};
  if (edge) p.hops[1] = checks::PathHop{.addr = *edge};
  if (reached) {
    p.hops[2] = checks::PathHop{.addr = IpAddr::V4(127, 0, 0, 1),
                                .answer = checks::EchoAnswer::kReply};
    p.hops.resize(3);
    p.reached = 3;
  }
  return p;
}

class DiagnosticianTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    inspector_->SetDefaultRoute(platform::RouteInfo{.interface_name = "eth0", .gateway = kGateway});
    inspector_->SetDNSResolvers(std::vector<IpAddr>{kGateway});
  }

  Diagnostician& diag() { return agent_->diagnostician(); }
  Token token() { return root_.token(); }

  // One report of every loop; the internet's last, as the loop that judges.
  void cycle(Status internet, Status local_dns = Status::kOK, Status public_dns = Status::kOK,
             Status gateway = Status::kOK) {
    diag().noteGateway(result(Type::kGateway, "192.168.77.1", gateway,
                              gateway == Status::kOK ? "" : "timeout"));
    diag().noteDNS(token(), dnsResults(local_dns, public_dns));
    diag().noteHTTPS(token(), result(Type::kHTTPS, "https://check.test/", internet,
                                     internet == Status::kOK ? "" : "timeout"));
    diag().noteInternet(token(), internetResults(internet), clock_.Now());
  }

  // The events spooled so far; counting leaves them unread.
  int64_t eventCount() { return agent_->spool().Counts().events; }
  // The events spooled, read once at the end of a test (a read holds them as a batch).
  std::vector<std::string> eventTypes() {
    std::vector<std::string> out;
    for (const nlohmann::json& e : spooled(/*events=*/true)) out.push_back(e["event_type"]);
    return out;
  }

  // Starts the path task and waits until it sleeps again after `traces` traces.
  void startPathTask() {
    spawn([this](const Token& t) { diag().loop(t); });
    settle(1);
  }
  void settle(int traces) {
    ASSERT_TRUE(clock_.WaitForWaiters(1, kRealLimit));
    for (int i = 0; i < 1000 && paths_.Traces() < traces; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(clock_.WaitForWaiters(1, kRealLimit));
    EXPECT_EQ(paths_.Traces(), traces);
  }
};

// Nothing is diagnosed until every loop has reported: a loop yet to run is no fault.
TEST_F(DiagnosticianTest, WaitsForEveryLoopWhileTheInternetIsReachable) {
  diag().noteInternet(token(), internetResults(Status::kOK), clock_.Now());
  diag().noteGateway(result(Type::kGateway, "192.168.77.1", Status::kOK));
  diag().noteDNS(token(), dnsResults(Status::kFailed, Status::kOK));
  diag().noteInternet(token(), internetResults(Status::kOK), clock_.Now());
  EXPECT_EQ(diag().word(), "");
  EXPECT_THAT(eventTypes(), IsEmpty());
  diag().noteHTTPS(token(), result(Type::kHTTPS, "https://check.test/", Status::kOK));
  diag().noteInternet(token(), internetResults(Status::kOK), clock_.Now());
  EXPECT_EQ(diag().word(), "dns_local");
}

// Lookups that fail while an internet step runs may be the first sign of the loss that step
// is about to find: they count only for the next step, and only if that one still finds the
// internet reachable.
TEST_F(DiagnosticianTest, ALookupFailingDuringAStepCountsFromTheNextStep) {
  cycle(Status::kOK);
  diag().beginInternetStep();
  diag().noteDNS(token(), dnsResults(Status::kFailed, Status::kFailed));
  diag().noteInternet(token(), internetResults(Status::kOK), clock_.Now());
  EXPECT_EQ(diag().word(), "none");
  // The next step finds the internet lost: the lookups were the loss, not DNS.
  clock_.Advance(seconds(10));
  diag().beginInternetStep();
  diag().noteInternet(token(), internetResults(Status::kFailed), clock_.Now());
  EXPECT_EQ(diag().word(), "isp_access");
  EXPECT_EQ(eventCount(), 0);

  // Back: what the other loops found before says nothing until they report again.
  clock_.Advance(seconds(10));
  diag().beginInternetStep();
  diag().noteDNS(token(), dnsResults(Status::kFailed, Status::kFailed));
  diag().noteHTTPS(token(), result(Type::kHTTPS, "https://check.test/", Status::kOK));
  diag().noteInternet(token(), internetResults(Status::kOK), clock_.Now());
  EXPECT_EQ(diag().word(), "");
  // The lookups still fail, and the internet is still there: now it is DNS.
  for (int i = 0; i < 2; ++i) {
    diag().beginInternetStep();
    diag().noteInternet(token(), internetResults(Status::kOK), clock_.Now());
  }
  EXPECT_EQ(diag().word(), "dns");
  EXPECT_THAT(eventTypes(), ElementsAre("degraded"));
}

// A degradation while the internet stays reachable is an event, raised once, with the
// diagnosis and its explanation, and it wakes the upload; its end is another.
TEST_F(DiagnosticianTest, ADegradationAndItsEndAreEvents) {
  cycle(Status::kOK);
  EXPECT_EQ(diag().word(), "none");
  EXPECT_EQ(eventCount(), 0);
  EXPECT_FALSE(agent_->uploadKick().Pending());

  // One diagnosis alone raises nothing; the second in a row does, and only once.
  cycle(Status::kOK, Status::kFailed);
  EXPECT_EQ(eventCount(), 0);
  cycle(Status::kOK, Status::kFailed);
  EXPECT_TRUE(agent_->uploadKick().Pending());
  cycle(Status::kOK, Status::kFailed);
  // A healthy step amid it clears nothing.
  cycle(Status::kOK);
  cycle(Status::kOK, Status::kFailed);
  EXPECT_EQ(eventCount(), 1);
  cycle(Status::kOK);
  cycle(Status::kOK);
  auto events = spooled(/*events=*/true);
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_EQ(events[0]["event_type"], "degraded");
  EXPECT_EQ(events[0]["severity"], "warning");
  EXPECT_EQ(events[0]["metadata"]["diagnosis"], "dns_local");
  EXPECT_THAT(events[0]["metadata"]["explanation"].get<std::string>(),
              ::testing::StartsWith("The host's resolver fails (timeout)"));
  EXPECT_EQ(events[1]["event_type"], "degradation_cleared");
  EXPECT_EQ(events[1]["severity"], "info");
  EXPECT_EQ(events[1]["metadata"],
            (nlohmann::json{{"diagnosis", "none"}, {"previous_diagnosis", "dns_local"}}));
  EXPECT_THAT(logged("network degraded"), SizeIs(1));
  EXPECT_EQ(logged("network degraded")[0]["level"], "warn");
}

// The service counts as out of reach only once the last heartbeat and the last upload have
// both failed.
TEST_F(DiagnosticianTest, TheServiceOutOfReachIsADegradation) {
  ServiceHealth& service = agent_->serviceHealth();
  service.noteHeartbeat(false, clock_.Now());
  cycle(Status::kOK);
  EXPECT_EQ(diag().word(), "none");
  service.noteUpload(false, clock_.Now());
  cycle(Status::kOK);
  EXPECT_EQ(diag().word(), "service_unreachable");
  cycle(Status::kOK);
  service.noteHeartbeat(true, clock_.Now());
  cycle(Status::kOK);
  EXPECT_EQ(diag().word(), "none");
  cycle(Status::kOK);
  EXPECT_THAT(eventTypes(), ElementsAre("degraded", "degradation_cleared"));
}

// Failures of the service that began while a DNS fault (or an outage) was diagnosed are that
// fault's: once it is over, they do not make the service out of reach.
TEST_F(DiagnosticianTest, ServiceFailuresThatAnotherFaultExplainsAreNotDiagnosed) {
  ServiceHealth& service = agent_->serviceHealth();
  cycle(Status::kOK, Status::kFailed);
  service.noteHeartbeat(false, clock_.Now());
  service.noteUpload(false, clock_.Now());
  cycle(Status::kOK, Status::kFailed);
  EXPECT_EQ(diag().word(), "dns_local");
  clock_.Advance(seconds(2));
  cycle(Status::kOK);
  cycle(Status::kOK);
  EXPECT_EQ(diag().word(), "none");
  // Begun after it: the service itself.
  service.noteUpload(false, clock_.Now());
  service.noteHeartbeat(false, clock_.Now());
  cycle(Status::kOK);
  EXPECT_EQ(diag().word(), "service_unreachable");
}

// While the internet is lost, lookups from before the loss say nothing about it: a public
// resolver that answered then would place the fault beyond the ISP.
TEST_F(DiagnosticianTest, ResultsFromBeforeALossAreNoEvidenceOfIt) {
  cycle(Status::kOK);
  clock_.Advance(seconds(5));
  paths_.Set(pathTo(std::nullopt));
  auto loss = diag().diagnoseLoss(token(), internetResults(Status::kFailed),
                                  result(Type::kGateway, "192.168.77.1", Status::kOK),
                                  clock_.Now());
  EXPECT_EQ(loss.diagnosis.word, Word::kISPAccess) << loss.diagnosis.explanation;
  EXPECT_EQ(loss.last_hop, kGateway);
  // One round only, and no event of its own: the loss's event carries the diagnosis.
  EXPECT_THAT(paths_.Rounds(), ElementsAre(1));
  EXPECT_EQ(eventCount(), 0);

  // A public lookup made during the outage counts: something beyond the gateway answers.
  diag().noteDNS(token(), dnsResults(Status::kFailed, Status::kOK));
  diag().noteInternet(token(), internetResults(Status::kFailed), clock_.Now());
  EXPECT_EQ(diag().word(), "upstream");
  // Neither word is a degradation; the loss's event says it all.
  EXPECT_THAT(eventTypes(), IsEmpty());
}

// A path from before the outage shows the way as open; only a round traced since counts.
TEST_F(DiagnosticianTest, OnlyAPathTracedDuringTheOutageCounts) {
  paths_.Set(pathTo(kEdge, /*reached=*/true));
  startPathTask();
  cycle(Status::kOK);
  clock_.Advance(seconds(10));
  cycle(Status::kFailed, Status::kFailed, Status::kFailed);
  // The failed lookups and the remembered path say nothing: the gateway answers and
  // nothing is known beyond it.
  EXPECT_EQ(diag().word(), "isp_access");
  // The ISP's edge as remembered still names the router that no longer answers.
  EXPECT_EQ(diag().ispEdge(), kEdge);
}

// The internet step's events: the loss with its diagnosis and where the replies stopped,
// the return with how long it was away.
TEST_F(DiagnosticianTest, TheLossEventCarriesTheDiagnosisAndTheReturnTheOutage) {
  // The gateway check of the loss is unsupported here (the fake inspector gives no route).
  inspector_->SetDefaultRoute(Unexpected(ErrUnsupported));
  paths_.Set(pathTo(kEdge));
  const Token t = token();
  agent_->checkLoops().noteReachability(t, internetResults(Status::kOK));
  agent_->checkLoops().noteReachability(t, internetResults(Status::kFailed));
  clock_.Advance(seconds(42) + std::chrono::milliseconds(700));
  agent_->checkLoops().noteReachability(t, internetResults(Status::kOK));

  auto events = spooled(/*events=*/true);
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_EQ(events[0]["event_type"], "internet_lost");
  // The edge answers and the public targets do not.
  EXPECT_EQ(events[0]["metadata"], (nlohmann::json{{"quorum_ok", "0"},
                                                   {"quorum_supported", "3"},
                                                   {"gateway", "unsupported"},
                                                   {"diagnosis", "upstream"},
                                                   {"last_hop", "198.18.0.1"}}));
  EXPECT_EQ(events[1]["event_type"], "internet_restored");
  EXPECT_EQ(events[1]["metadata"],
            (nlohmann::json{{"quorum_ok", "3"}, {"quorum_supported", "3"}, {"outage_seconds", "42"}}));
}

// A path that could not be traced leaves out "last_hop"; the diagnosis comes from the rest.
TEST_F(DiagnosticianTest, ALossWithoutAPathHasNoLastHop) {
  inspector_->SetDefaultRoute(Unexpected(ErrUnsupported));
  agent_->checkLoops().noteReachability(token(), internetResults(Status::kFailed));
  auto events = spooled(/*events=*/true);
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_FALSE(events[0]["metadata"].contains("last_hop"));
  EXPECT_EQ(events[0]["metadata"]["diagnosis"], "isp_access");
}

// Path rounds: at start, an hour after the last, at once for a new gateway and for a new
// diagnosis, and never otherwise.
TEST_F(DiagnosticianTest, PathRoundsAtStartHourlyOnANewGatewayAndANewDiagnosis) {
  paths_.Set(pathTo(kEdge, /*reached=*/true));
  startPathTask();
  cycle(Status::kOK);
  clock_.Advance(minutes(59));
  cycle(Status::kOK);
  settle(1);
  clock_.Advance(minutes(1));
  settle(2);

  // The same gateway and the same word wake nothing.
  cycle(Status::kOK);
  settle(2);
  inspector_->SetDefaultRoute(
      platform::RouteInfo{.interface_name = "eth0", .gateway = kOtherGateway});
  cycle(Status::kOK);
  settle(3);
  cycle(Status::kOK, Status::kFailed);  // dns_local
  settle(4);
  cycle(Status::kOK, Status::kFailed);
  settle(4);
  // Every background round is a full discovery; the hour counts from the last round.
  EXPECT_THAT(paths_.Rounds(), ElementsAre(3, 3, 3, 3));
  clock_.Advance(minutes(59));
  settle(4);
  clock_.Advance(minutes(1));
  settle(5);
}

// The ISP's edge is kept per gateway: a new gateway has none until it is traced behind it,
// and going back finds the old one again.
TEST_F(DiagnosticianTest, TheISPEdgeIsRememberedPerGateway) {
  paths_.Set(pathTo(kEdge, /*reached=*/true));
  startPathTask();
  cycle(Status::kOK);
  EXPECT_EQ(diag().ispEdge(), kEdge);

  paths_.Set(checks::Path{.unavailable = std::string("no hop answered")});
  inspector_->SetDefaultRoute(
      platform::RouteInfo{.interface_name = "eth0", .gateway = kOtherGateway});
  cycle(Status::kOK);
  settle(2);
  cycle(Status::kOK);
  EXPECT_EQ(diag().ispEdge(), std::nullopt);

  inspector_->SetDefaultRoute(platform::RouteInfo{.interface_name = "eth0", .gateway = kGateway});
  cycle(Status::kOK);
  EXPECT_EQ(diag().ispEdge(), kEdge);
}

TEST_F(DiagnosticianTest, TheHeartbeatCarriesTheISPEdgeAndTheDiagnosis) {
  paths_.Set(pathTo(kEdge, /*reached=*/true));
  startPathTask();
  Duration interval = seconds(30);
  agent_->heartbeat()->once(token(), interval);
  cycle(Status::kOK);
  agent_->heartbeat()->once(token(), interval);
  auto sent = service_.Requests("/heartbeat");
  ASSERT_THAT(sent, SizeIs(2));
  // Before the first diagnosis only the edge is known.
  EXPECT_EQ(sent[0].json["network"]["isp_edge"], "198.18.0.1");
  EXPECT_FALSE(sent[0].json["network"].contains("diagnosis"));
  EXPECT_EQ(sent[1].json["network"]["isp_edge"], "198.18.0.1");
  EXPECT_EQ(sent[1].json["network"]["diagnosis"], "none");
}

}  // namespace
}  // namespace corvane::app
