/*
 * Scripts finished check cycles and pins what Diagnose makes of them: one word, one sentence of
 * explanation and a list of evidence lines. Each test starts from a cycle in which the probes
 * succeed, breaks chosen results with small helpers, and adds what is known from outside the
 * cycle: the traced path, the neighbour table's state, a remembered ISP edge and whether the
 * service answered. No socket is opened here, so the outcome rests on the scripted values alone.
 * The order in which helpers are applied matters, because a later one overwrites what an earlier
 * one set on the same result.
 */
#include "diagnosis/diagnosis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace corvane::diagnosis {
namespace {

using checks::CycleResult;
using checks::EchoAnswer;
using checks::Path;
using checks::PathHop;
using checks::Result;
using checks::Status;
using checks::Type;
using platform::NeighbourState;
using ::testing::Contains;
using ::testing::ElementsAre;

const IpAddr kGateway = IpAddr::V4(192, 168, 77, 1);
const IpAddr kEdge = IpAddr::V4(198, 18, 0, 1);
const IpAddr kCore = IpAddr::V4(198, 18, 1, 2);
const IpAddr kTarget = IpAddr::V4(1, 1, 1, 1);

// Leaves the error category, error text and detail at their defaults, so a row that breaks the
// result later starts without leftovers.
Result ok(Type type, std::string target) {
  return Result{.type = type, .target = std::move(target), .status = Status::kOK};
}

// A healthy cycle as the built-in configuration makes it, in the test network's terms.
CycleResult healthy() {
  // The helpers and table rows address these results by position, so the order is part of the
  // contract: internet[0] and [1] are ICMP, [2] and [3] TCP, [4] HTTPS; dns[0] asks the host's
  // resolver and dns[1] the public one. Inserting a probe in the middle would silently change what
  // the rows break.
  CycleResult c;
  c.route = platform::RouteInfo{.interface_name = "eth0", .gateway = kGateway};
  // The host's resolver is the gateway itself, as on a typical home network. That is why dns[0]
  // can still succeed in rows where nothing beyond the gateway answers.
  c.resolvers = {kGateway};
  c.gateway = ok(Type::kGateway, "192.168.77.1");
  c.internet = {ok(Type::kICMP, "1.1.1.1"), ok(Type::kICMP, "8.8.8.8"),
                ok(Type::kTCP, "1.1.1.1:443"), ok(Type::kTCP, "8.8.8.8:443"),
                ok(Type::kHTTPS, "https://connectivitycheck.gstatic.com/generate_204")};
  // Status 204 is what an undisturbed check returns; the portal rows replace it with 200 or 302.
  c.internet[4].detail["http_status"] = "204";
  c.dns = {ok(Type::kDNS, "www.google.com via 192.168.77.1"),
           ok(Type::kDNS, "www.google.com via 1.1.1.1")};
  c.https = ok(Type::kHTTPS, "https://connectivitycheck.gstatic.com/generate_204");
  c.https.detail["http_status"] = "204";
  return c;
}

// The category is what the explanations quote, as in "(timeout)". The detail map is left alone, so
// an HTTPS result failed this way still carries its http_status of 204.
void fail(Result& r, std::string_view category) {
  r.status = Status::kFailed;
  r.error_category = category;
  r.error = "scripted";
}
// Keeps the error text of an earlier fail() on the same result; only the status and the category
// change.
void unsupported(Result& r) {
  r.status = Status::kUnsupported;
  r.error_category = checks::kCategoryUnsupported;
}
void untrusted(Result& r) {
  fail(r, checks::kCategoryError);
  // Replaces the whole map rather than adding to it, so the 204 from the healthy cycle is gone: a
  // handshake that ends at the certificate has no HTTP status.
  r.detail = {{"certificate", "untrusted"}};
}
void portal(Result& r, std::string code) {
  r.status = Status::kFailed;
  r.error_category = checks::kCategoryCaptivePortal;
  // Overwrites the healthy 204 with the portal's own status, which the explanation repeats, as in
  // "(status 302)".
  r.detail["http_status"] = code;
}
// Every public probe fails as it does when nothing answers.
void nothingAnswers(CycleResult& c) {
  // The gateway and dns[0] are deliberately left as they were. Rows that also want the gateway's
  // resolver silent add fail(c.dns[0], ...) themselves.
  for (Result& r : c.internet) fail(r, checks::kCategoryTimeout);
  fail(c.dns[1], checks::kCategoryTimeout);
  fail(c.https, checks::kCategoryTimeout);
}

// Builds a traced path from hop addresses, where nullopt stands for a hop that stayed silent.
// `reached` counts hops from 1 and 0 means the target was not reached: with four hops and reached
// = 4, hops[3] becomes the echo reply. The hop at that position must have an address, since the
// code writes through the optional.
Path path(std::vector<std::optional<IpAddr>> hops, int reached = 0,
          EchoAnswer last = EchoAnswer::kTimeExceeded) {
  Path p;
  p.target = kTarget;
  for (const auto& h : hops) {
    if (h) {
      p.hops.push_back(PathHop{.addr = *h});
    } else {
      // An empty optional keeps the silent hop's place, so a position in the vector still equals
      // TTL minus one.
      p.hops.emplace_back();
    }
  }
  if (reached > 0) p.hops[reached - 1]->answer = EchoAnswer::kReply;
  // Marks the last hop as the router that reported the target unreachable. That hop must exist and
  // have an address; other values of `last` change nothing.
  if (last == EchoAnswer::kUnreachable) p.hops.back()->answer = last;
  p.reached = reached;
  return p;
}
// A path that could not be traced: no hops, just the reason. `refused` separates a host that
// cannot trace at all from a trace to which no hop replied.
Path unavailable(std::string why, bool refused) {
  Path p;
  p.target = kTarget;
  p.unavailable = std::move(why);
  p.refused = refused;
  return p;
}

// Must stay above the paths that use it: constants in one source file are initialised from top to
// bottom, and the same holds for the addresses further up.
const std::optional<IpAddr> kSilent;
const Path kWhole = path({kGateway, kEdge, kCore, kTarget}, 4);
// Eight hops with just the first answering, the picture of a dead line right behind the router.
const Path kOnlyGateway =
    path({kGateway, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent});
// One hop more than kOnlyGateway answers, and that single hop moves the expected word from
// kISPAccess to kUpstream.
const Path kUpToTheEdge =
    path({kGateway, kEdge, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent});
// The trace ends at hop 1 because the gateway itself said unreachable, unlike kOnlyGateway, where
// the later hops are silent.
const Path kGatewayHasNoWayOut = path({kGateway}, 0, EchoAnswer::kUnreachable);
const Path kNoHop = unavailable("no hop answered", false);
const Path kRefused = unavailable("unsupported on this platform: ...", true);

// The precedence, case by case: each fault is set up with the marks of the faults after it
// in the list as well (a failing service, failing public targets, a portal...), and must
// still win; each setting maps to its word and to no other.
TEST(DiagnoseTest, OneWordByPrecedence) {
  // One row: how to break the healthy cycle, the context to hand over with it, and the exact word
  // and sentence expected. The optional fields have a third state besides their values: nullopt
  // means not known, which must not be read as a bad sign.
  struct Case {
    std::string_view name;
    std::function<void(CycleResult&)> setup;
    // Points at one of the constants above, which outlive the table; nullptr means that no path
    // was traced.
    const Path* path;
    std::optional<NeighbourState> neighbour;
    std::optional<IpAddr> isp_edge;
    // False in a row about another fault checks that the service's silence does not hide the
    // larger cause.
    std::optional<bool> service_ok;
    Word want;
    std::string_view explanation;
  };
  // For rows that keep the healthy cycle and vary the context alone.
  const auto none = [](CycleResult&) {};
  const std::vector<Case> kCases = {
      {"no default route",
       [](CycleResult& c) {
         // The missing route does not decide by itself. The last row of the table has the same
         // route and gateway values with working public probes and expects kNone; here the probes
         // fail too.
         c.route.reset();
         c.gateway.target = "";
         fail(c.gateway, checks::kCategoryNoRoute);
         for (Result& r : c.internet) fail(r, checks::kCategoryUnreachable);
         fail(c.dns[0], checks::kCategoryDNSError);
         fail(c.dns[1], checks::kCategoryDNSError);
         fail(c.https, checks::kCategoryUnreachable);
       },
       &kNoHop, std::nullopt, std::nullopt, false, Word::kNoNetwork,
       "This computer has no default route, so nothing beyond the local network can be "
       "reached."},
      {"LAN down",
       [](CycleResult& c) {
         // A remembered edge and a silent service go with this row, yet the neighbour table's
         // failed entry, together with the silence beyond, points at the local network.
         fail(c.gateway, checks::kCategoryTimeout);
         nothingAnswers(c);
         fail(c.dns[0], checks::kCategoryTimeout);
       },
       &kNoHop, NeighbourState::kFailed, kEdge, false, Word::kGatewayUnreachable,
       "The gateway 192.168.77.1 does not answer, not even on the local link, and nothing beyond "
       "it does: the local network or the router is down."},
      {"LAN down, no neighbour table",
       [](CycleResult& c) {
         // The same results as the row before but with no neighbour table, so the sentence has to
         // drop "not even on the local link".
         fail(c.gateway, checks::kCategoryTimeout);
         nothingAnswers(c);
         fail(c.dns[0], checks::kCategoryTimeout);
       },
       nullptr, std::nullopt, std::nullopt, std::nullopt, Word::kGatewayUnreachable,
       "The gateway 192.168.77.1 does not answer and nothing beyond it does: the local network "
       "or the router is down."},
      {"LAN down on a host without ICMP",
       [](CycleResult& c) {
         unsupported(c.gateway);
         nothingAnswers(c);
         // Has to follow nothingAnswers, which sets these two results to failed with a timeout;
         // the other way round the row would lose its missing ICMP.
         unsupported(c.internet[0]);
         unsupported(c.internet[1]);
         fail(c.dns[0], checks::kCategoryTimeout);
       },
       &kRefused, NeighbourState::kFailed, std::nullopt, std::nullopt, Word::kGatewayUnreachable,
       "The gateway 192.168.77.1 does not answer, not even on the local link, and nothing beyond "
       "it does: the local network or the router is down."},
      {"ISP line down: the gateway answers, hop 2 does not",
       [](CycleResult& c) {
         // The gateway's echo is still ok from the healthy cycle, which is what separates this row
         // from "LAN down".
         nothingAnswers(c);
         fail(c.dns[0], checks::kCategoryTimeout);
       },
       &kOnlyGateway, NeighbourState::kReachable, std::nullopt, false, Word::kISPAccess,
       "The gateway 192.168.77.1 answers but nothing beyond it does: the line to the ISP is "
       "down."},
      {"ISP line down, the edge remembered", nothingAnswers, &kOnlyGateway, std::nullopt, kEdge,
       std::nullopt, Word::kISPAccess,
       "The gateway 192.168.77.1 answers but the ISP's first router 198.18.0.1 does not, nor "
       "anything beyond it: the line to the ISP is down."},
      {"WAN link down: the gateway says unreachable", nothingAnswers, &kGatewayHasNoWayOut,
       std::nullopt, std::nullopt, std::nullopt, Word::kISPAccess,
       "The gateway 192.168.77.1 answers but nothing beyond it does: the line to the ISP is "
       "down."},
      {"ISP line down, no path: the gateway's resolver answers", nothingAnswers, &kRefused,
       std::nullopt, std::nullopt, std::nullopt, Word::kISPAccess,
       "The gateway 192.168.77.1 answers but nothing beyond it does: the line to the ISP is "
       "down."},
      {"router ignoring echo, its neighbour entry fresh",
       [](CycleResult& c) {
         // The probes fail exactly as in "LAN down". The fresh neighbour entry alone proves that
         // the router is present and moves the fault from the LAN to the ISP's line.
         fail(c.gateway, checks::kCategoryTimeout);
         nothingAnswers(c);
         fail(c.dns[0], checks::kCategoryTimeout);
       },
       &kNoHop, NeighbourState::kReachable, std::nullopt, std::nullopt, Word::kISPAccess,
       "The router 192.168.77.1 is there but ignores echo requests, and nothing beyond it "
       "answers: its line to the ISP is down."},
      {"router ignoring echo, yet answering at TTL 1",
       [](CycleResult& c) {
         // The neighbour entry proves nothing here, but the gateway's address at hop 1 of the path
         // does: a router may ignore echo requests sent to it and still report an expired TTL.
         fail(c.gateway, checks::kCategoryTimeout);
         nothingAnswers(c);
         fail(c.dns[0], checks::kCategoryTimeout);
       },
       &kOnlyGateway, NeighbourState::kUnconfirmed, std::nullopt, std::nullopt, Word::kISPAccess,
       "The router 192.168.77.1 is there but ignores echo requests, and nothing beyond it "
       "answers: its line to the ISP is down."},
      {"no ICMP here and nothing answers",
       [](CycleResult& c) {
         // Compare "LAN down on a host without ICMP": the probes are the same and just the
         // neighbour state differs, kFailed there and kUnconfirmed here. Without proof that the
         // router is gone, the line to the ISP is blamed.
         unsupported(c.gateway);
         nothingAnswers(c);
         unsupported(c.internet[0]);
         unsupported(c.internet[1]);
         fail(c.dns[0], checks::kCategoryTimeout);
       },
       &kRefused, NeighbourState::kUnconfirmed, std::nullopt, std::nullopt, Word::kISPAccess,
       "The gateway 192.168.77.1 could not be asked, and nothing beyond it answers: the line to "
       "the ISP is down."},
      {"upstream: the ISP's edge answers, the targets do not",
       [](CycleResult& c) {
         nothingAnswers(c);
         fail(c.dns[0], checks::kCategoryTimeout);
       },
       &kUpToTheEdge, std::nullopt, kEdge, false, Word::kUpstream,
       "The ISP's network answers (198.18.0.1) but the public targets do not: the fault lies "
       "beyond the ISP's access line."},
      {"upstream: a few targets answer, no path",
       [](CycleResult& c) {
         nothingAnswers(c);
         // Revives one ICMP target out of five. With no path to consult, this single answer shows
         // that the access line carries traffic.
         c.internet[0].status = Status::kOK;
         c.internet[0].error_category.clear();
       },
       &kRefused, std::nullopt, kEdge, std::nullopt, Word::kUpstream,
       "Something beyond the gateway answers but the public targets do not: the fault lies "
       "beyond the ISP's access line."},
      {"host resolver down",
       [](CycleResult& c) {
         // The HTTPS probes need a name, so they suffer as well. The portal mark on c.https
         // belongs to a later fault and must lose to the resolver.
         fail(c.dns[0], checks::kCategoryTimeout);
         fail(c.internet[4], checks::kCategoryTimeout);
         portal(c.https, "302");
       },
       &kWhole, std::nullopt, std::nullopt, false, Word::kDNSLocal,
       "The host's resolver fails (timeout) while the public resolver answers: names do not "
       "resolve for programs on this computer."},
      {"host resolver says SERVFAIL",
       [](CycleResult& c) {
         // Same word as the row before with another category, which the sentence has to repeat as
         // it stands: "(dns_error)".
         fail(c.dns[0], checks::kCategoryDNSError);
         fail(c.internet[4], checks::kCategoryDNSError);
         fail(c.https, checks::kCategoryDNSError);
       },
       nullptr, std::nullopt, std::nullopt, std::nullopt, Word::kDNSLocal,
       "The host's resolver fails (dns_error) while the public resolver answers: names do not "
       "resolve for programs on this computer."},
      {"both resolvers down",
       [](CycleResult& c) {
         fail(c.dns[0], checks::kCategoryTimeout);
         // With the public resolver failing too, the word changes from kDNSLocal to kDNS, even
         // though the portal mark is present again.
         fail(c.dns[1], checks::kCategoryTimeout);
         fail(c.internet[4], checks::kCategoryTimeout);
         portal(c.https, "200");
       },
       &kWhole, std::nullopt, std::nullopt, false, Word::kDNS,
       "Both resolvers fail (the host's: timeout, the public one: timeout) while the internet "
       "answers by address: names do not resolve."},
      {"the name does not exist anywhere",
       [](CycleResult& c) {
         // A negative answer is a failure like a timeout here, although the HTTPS checks in this
         // row still succeed.
         fail(c.dns[0], checks::kCategoryNXDomain);
         fail(c.dns[1], checks::kCategoryNXDomain);
       },
       nullptr, std::nullopt, std::nullopt, std::nullopt, Word::kDNS,
       "Both resolvers fail (the host's: nxdomain, the public one: nxdomain) while the internet "
       "answers by address: names do not resolve."},
      {"captive portal",
       [](CycleResult& c) {
         // This probe keeps status ok and merely shows a 302; the portal is recognised from
         // c.https. The failed TCP target below would mean kPartial on its own.
         c.internet[4].detail["http_status"] = "302";
         portal(c.https, "302");
         fail(c.internet[3], checks::kCategoryTimeout);
       },
       &kWhole, std::nullopt, std::nullopt, false, Word::kCaptivePortal,
       "A captive portal answers the HTTPS check (status 302): a sign-in page holds back the "
       "connection."},
      {"captive portal that holds back everything else",
       [](CycleResult& c) {
         // Breaks both ICMP and both TCP targets. With a path that ends at the gateway this looks
         // like a dead ISP line, yet the portal's answer must decide.
         for (int i = 0; i < 4; ++i) fail(c.internet[i], checks::kCategoryTimeout);
         c.internet[4].detail["http_status"] = "200";
         portal(c.https, "200");
       },
       &kOnlyGateway, std::nullopt, std::nullopt, std::nullopt, Word::kCaptivePortal,
       "A captive portal answers the HTTPS check (status 200): a sign-in page holds back the "
       "connection."},
      {"portal before interception",
       [](CycleResult& c) {
         // One HTTPS result shows an untrusted certificate and the other a portal; the portal
         // wins, since a sign-in page may well cause both.
         untrusted(c.internet[4]);
         portal(c.https, "302");
       },
       nullptr, std::nullopt, std::nullopt, std::nullopt, Word::kCaptivePortal,
       "A captive portal answers the HTTPS check (status 302): a sign-in page holds back the "
       "connection."},
      {"TLS intercepted",
       [](CycleResult& c) {
         untrusted(c.internet[4]);
         untrusted(c.https);
       },
       &kWhole, std::nullopt, std::nullopt, false, Word::kTLSIntercepted,
       "TCP connections succeed but the HTTPS server's certificate is not trusted: something in "
       "between intercepts TLS."},
      {"TLS intercepted where echo is blocked",
       [](CycleResult& c) {
         // Failed echo must not hide the interception: the two TCP targets still connect, and that
         // is what the sentence relies on.
         fail(c.internet[0], checks::kCategoryTimeout);
         fail(c.internet[1], checks::kCategoryTimeout);
         untrusted(c.internet[4]);
         untrusted(c.https);
       },
       &kOnlyGateway, std::nullopt, std::nullopt, std::nullopt, Word::kTLSIntercepted,
       "TCP connections succeed but the HTTPS server's certificate is not trusted: something in "
       "between intercepts TLS."},
      {"partial",
       [](CycleResult& c) {
         // The sentence lists the failed targets in probe order, each with its own category.
         fail(c.internet[2], checks::kCategoryConnectionRefused);
         fail(c.internet[3], checks::kCategoryTimeout);
       },
       &kWhole, std::nullopt, std::nullopt, false, Word::kPartial,
       "The internet is reachable but some public targets fail: tcp 1.1.1.1:443 "
       "(connection_refused), tcp 8.8.8.8:443 (timeout)."},
      {"partial: the public resolver alone",
       [](CycleResult& c) { fail(c.dns[1], checks::kCategoryTimeout); }, nullptr, std::nullopt,
       std::nullopt, std::nullopt, Word::kPartial,
       "The internet is reachable but some public targets fail: dns www.google.com via 1.1.1.1 "
       "(timeout)."},
      {"service down", none, &kWhole, std::nullopt, std::nullopt, false, Word::kServiceUnreachable,
       "The internet works but the agent's service has not answered the last heartbeat and "
       "upload."},
      {"healthy", none, &kWhole, NeighbourState::kReachable, kEdge, true, Word::kNone,
       "Nothing is wrong: the internet, DNS and HTTPS all answer."},
      {"healthy, nothing more known", none, nullptr, std::nullopt, std::nullopt, std::nullopt,
       Word::kNone, "Nothing is wrong: the internet, DNS and HTTPS all answer."},
      {"a router that ignores echo is no fault",
       [](CycleResult& c) { fail(c.gateway, checks::kCategoryTimeout); }, nullptr,
       NeighbourState::kUnconfirmed, std::nullopt, std::nullopt, Word::kNone,
       "Nothing is wrong; the gateway 192.168.77.1 does not answer echo requests, as many "
       "routers do not."},
      {"no ICMP here",
       [](CycleResult& c) {
         // Checks that this host cannot run are no failures: two of the five targets are
         // unsupported, and the word is still kNone rather than kPartial.
         unsupported(c.gateway);
         unsupported(c.internet[0]);
         unsupported(c.internet[1]);
       },
       &kRefused, std::nullopt, std::nullopt, std::nullopt, Word::kNone,
       "Nothing is wrong: the internet, DNS and HTTPS all answer."},
      {"a default route without a gateway",
       [](CycleResult& c) {
         c.route.reset();
         c.gateway.target = "";
         fail(c.gateway, checks::kCategoryNoRoute);
       },
       nullptr, std::nullopt, std::nullopt, std::nullopt, Word::kNone,
       "Nothing is wrong: the internet, DNS and HTTPS all answer."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh cycle for each row, so no row inherits the damage of the one before.
    CycleResult cycle = healthy();
    c.setup(cycle);
    Context ctx{.path = c.path,
                .isp_edge = c.isp_edge,
                .gateway_neighbour = c.neighbour,
                .service_ok = c.service_ok};
    Diagnosis d = Diagnose(cycle, ctx);
    EXPECT_EQ(d.word, c.want);
    EXPECT_EQ(d.explanation, c.explanation);
    // Evidence is due even when the word is kNone.
    EXPECT_FALSE(d.evidence.empty());
  }
}

// Pins the evidence text itself. ElementsAre demands these lines in this order and no others, so a
// line added to a word's evidence has to be added here too.
TEST(DiagnoseTest, EvidenceNamesTheResultsBehindTheWord) {
  CycleResult c = healthy();
  nothingAnswers(c);
  // Expected first is the gateway, then the neighbour table, the path and the failed targets.
  // kOnlyGateway has eight hops, so it prints as one address and seven asterisks.
  Diagnosis d =
      Diagnose(c, Context{.path = &kOnlyGateway, .gateway_neighbour = NeighbourState::kReachable});
  ASSERT_EQ(d.word, Word::kISPAccess);
  EXPECT_THAT(
      d.evidence,
      ElementsAre("gateway 192.168.77.1: ok", "neighbour table: the gateway 192.168.77.1 reachable",
                  "path to 1.1.1.1: 192.168.77.1 * * * * * * *", "icmp 1.1.1.1: failed, timeout",
                  "icmp 8.8.8.8: failed, timeout", "tcp 1.1.1.1:443: failed, timeout",
                  "tcp 8.8.8.8:443: failed, timeout",
                  "https https://connectivitycheck.gstatic.com/generate_204: "
                  "failed, timeout"));

  c = healthy();
  // Only the cycle's own HTTPS check is untrusted, while internet[4] stays ok. That is enough for
  // the word, and the two successful TCP targets are listed as the other half of the proof.
  untrusted(c.https);
  d = Diagnose(c, Context{});
  ASSERT_EQ(d.word, Word::kTLSIntercepted);
  EXPECT_THAT(d.evidence,
              ElementsAre("https https://connectivitycheck.gstatic.com/generate_204: failed, "
                          "error, certificate untrusted",
                          "tcp 1.1.1.1:443: ok", "tcp 8.8.8.8:443: ok"));

  c = healthy();
  Diagnosis whole = Diagnose(c, Context{.path = &kWhole});
  EXPECT_THAT(whole.evidence, Contains("internet: reachable (5/5 checks succeeded)"));
  // For an untraced path the evidence gives the stored reason in place of hops.
  Path none_answered = kNoHop;
  c = healthy();
  fail(c.gateway, checks::kCategoryTimeout);
  nothingAnswers(c);
  d = Diagnose(c, Context{.path = &none_answered});
  EXPECT_THAT(d.evidence, Contains("path to 1.1.1.1: not available, no hop answered"));
}

}  // namespace
}  // namespace corvane::diagnosis
