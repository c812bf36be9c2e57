// The diagnosis over long runs of the four loops at their default intervals, on the fake
// clock: the loops' steps begin and end at the times the defaults give (a probe that gets
// no answer takes its whole 5 s), and their results go to the agent's diagnosis as the check
// loops hand them over. A healthy network must never be diagnosed otherwise; under a fault,
// the time from the fault to its event is printed (simulated time: the loops' timing, not
// the network's).
#include "app/internal/test_agent.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::app {
namespace {

using checks::Result;
using checks::Status;
using checks::Type;
using std::chrono::milliseconds;
using std::chrono::seconds;

const IpAddr kGateway = IpAddr::V4(192, 168, 77, 1);
constexpr Duration kProbeTimeout = seconds(5);
constexpr Duration kAnswered = milliseconds(40);

enum class Fault { kNone, kDNSLocal, kISPAccess };

Result probe(Type type, std::string target, bool ok) {
  return Result{.type = type,
                .target = std::move(target),
                .status = ok ? Status::kOK : Status::kFailed,
                .error_category = ok ? "" : "timeout"};
}

// One loop: when its next step begins, and when the one under way ends.
struct Loop {
  Duration interval;
  MonoTime next_begin;
  std::optional<MonoTime> ends;
  bool faulty = false;  // the step under way began with the fault on
  MonoTime began{};
};

class DiagnosisSimulationTest : public AgentTest {
 protected:
  struct Outcome {
    int internet_steps = 0;
    int not_none = 0;  // diagnoses other than "none" while no fault was on
    std::vector<std::string> words_after_fault;
    std::optional<Duration> to_event;  // from the fault to its event
  };

  // Runs the loops until `steps` internet steps have ended; `fault` comes on at `fault_at`.
  Outcome simulate(int steps, Fault fault, MonoTime fault_at) {
    build(options());
    inspector_->SetDefaultRoute(platform::RouteInfo{.interface_name = "eth0", .gateway = kGateway});
    inspector_->SetDNSResolvers(std::vector<IpAddr>{kGateway});
    checks::Path path;
    path.hops.resize(checks::kMaxHops);
    path.hops[0] = checks::PathHop{.addr = kGateway};
    if (fault != Fault::kISPAccess) {
      path.hops[1] = checks::PathHop{.addr = IpAddr::V4(198, 18, 0, 1)};
      path.hops[2] = checks::PathHop{.addr = IpAddr::V4(127, 0, 0, 1),
                                     .answer = checks::EchoAnswer::kReply};
      path.hops.resize(3);
      path.reached = 3;
    }
    paths_.Set(path);

    Diagnostician& diag = agent_->diagnostician();
    const MonoTime start = clock_.Now();
    // The defaults: gateway 5 s, internet 10 s, DNS 30 s, HTTPS 60 s; all begin at start.
    Loop gateway{seconds(5), start, {}}, internet{seconds(10), start, {}},
        dns{seconds(30), start, {}}, https{seconds(60), start, {}};
    Loop* loops[] = {&gateway, &internet, &dns, &https};
    bool up = true;
    const int64_t events_before = agent_->spool().Counts().events;
    Outcome out;
    while (out.internet_steps < steps) {
      // The next thing to happen: a step's end, or else a step's beginning.
      MonoTime when = MonoTime::max();
      Loop* next = nullptr;
      for (Loop* l : loops) {
        MonoTime t = l->ends ? *l->ends : l->next_begin;
        if (t < when) when = t, next = l;
      }
      clock_.Advance(when - clock_.Now());
      const bool on = fault != Fault::kNone && clock_.Now() >= fault_at;
      if (!next->ends) {
        next->faulty = on;
        next->began = clock_.Now();
        next->ends = clock_.Now() + stepTime(*next, fault, on, &internet, &dns, &https);
        if (next == &internet) diag.beginInternetStep();
        continue;
      }
      next->ends.reset();
      next->next_begin = clock_.Now() + next->interval;
      const bool f = next->faulty;
      const bool isp_down = f && fault == Fault::kISPAccess;
      const bool dns_down = f && fault == Fault::kDNSLocal;
      if (next == &gateway) {
        diag.noteGateway(probe(Type::kGateway, "192.168.77.1", true));
      } else if (next == &dns) {
        const std::vector<Result> lookups = {
            probe(Type::kDNS, "www.google.com via 192.168.77.1", !isp_down && !dns_down),
            probe(Type::kDNS, "www.google.com via 1.1.1.1", !isp_down)};
        diag.noteDNS(root_.token(), lookups);
      } else if (next == &https) {
        diag.noteHTTPS(root_.token(), probe(Type::kHTTPS, "https://check.test/", !f));
      } else {
        ++out.internet_steps;
        std::vector<Result> results = {
            probe(Type::kICMP, "1.1.1.1", !isp_down), probe(Type::kICMP, "8.8.8.8", !isp_down),
            probe(Type::kTCP, "1.1.1.1:443", !isp_down), probe(Type::kTCP, "8.8.8.8:443", !isp_down),
            probe(Type::kHTTPS, "https://check.test/", !f)};
        const bool reachable = checks::Reachable(results).reachable;
        std::string word;
        if (up && !reachable) {
          // As the internet step does at a loss: one path round, then the event.
          word = std::string(diagnosis::ToText(
              diag.diagnoseLoss(root_.token(), results,
                                probe(Type::kGateway, "192.168.77.1", true), internet.began)
                  .diagnosis.word));
          if (!out.to_event) out.to_event = clock_.Now() - fault_at;
        } else {
          diag.noteInternet(root_.token(), results, internet.began);
          word = diag.word();
        }
        up = reachable;
        if (fault == Fault::kDNSLocal && !out.to_event &&
            agent_->spool().Counts().events > events_before) {
          out.to_event = clock_.Now() - fault_at;
        }
        if (!on && word != "none" && !word.empty()) ++out.not_none;
        if (on) out.words_after_fault.push_back(word);
      }
    }
    return out;
  }

  // How long a step takes: 40 ms for each probe answered, 5 s for each that is not.
  static Duration stepTime(const Loop& l, Fault fault, bool on, const Loop* internet,
                           const Loop* dns, const Loop* https) {
    const bool isp_down = on && fault == Fault::kISPAccess;
    const bool dns_down = on && fault == Fault::kDNSLocal;
    if (&l == internet) {
      return (isp_down ? 4 * kProbeTimeout : 4 * kAnswered) + (on ? kProbeTimeout : kAnswered);
    }
    if (&l == dns) {
      return (isp_down || dns_down ? kProbeTimeout : kAnswered) +
             (isp_down ? kProbeTimeout : kAnswered);
    }
    if (&l == https) return on ? kProbeTimeout : kAnswered;
    return kAnswered;
  }

  static std::string spread(std::vector<Duration> ds) {
    std::sort(ds.begin(), ds.end());
    auto s = [](Duration d) { return std::chrono::duration<double>(d).count(); };
    return fmt::format("min {:.1f} s, median {:.1f} s, max {:.1f} s over {} faults", s(ds.front()),
                       s(ds[ds.size() / 2]), s(ds.back()), ds.size());
  }
};

// 1,000 internet steps (close to three hours at the default intervals) of a healthy
// network: "none" every time, and no event.
TEST_F(DiagnosisSimulationTest, AHealthyNetworkIsNeverDiagnosedOtherwise) {
  Outcome out = simulate(1000, Fault::kNone, MonoTime::max());
  EXPECT_EQ(out.not_none, 0);
  EXPECT_EQ(agent_->spool().Counts().events, 0);
  fmt::print("healthy: {} internet steps, {} diagnoses other than none, {} events, {} path traces\n",
             out.internet_steps, out.not_none, agent_->spool().Counts().events, paths_.Traces());
}

// A fault at 20 points of the loops' phases: the time to its event, and the word.
TEST_F(DiagnosisSimulationTest, TimeFromAFaultToItsEvent) {
  for (Fault fault : {Fault::kDNSLocal, Fault::kISPAccess}) {
    std::vector<Duration> times;
    for (int k = 0; k < 20; ++k) {
      // Spread over a minute, the longest interval, in steps that are not a divisor of it.
      const MonoTime fault_at = clock_.Now() + seconds(120) + milliseconds(3100 * k);
      Outcome out = simulate(30, fault, fault_at);
      EXPECT_EQ(out.not_none, 0);
      ASSERT_TRUE(out.to_event) << "fault " << static_cast<int>(fault) << " at " << k;
      times.push_back(*out.to_event);
      ASSERT_FALSE(out.words_after_fault.empty());
      EXPECT_EQ(out.words_after_fault.back(),
                fault == Fault::kDNSLocal ? "dns_local" : "isp_access");
    }
    fmt::print("{}: {}\n",
               fault == Fault::kDNSLocal ? "host resolver down -> degraded"
                                         : "ISP line down -> internet_lost",
               spread(times));
  }
}

}  // namespace
}  // namespace corvane::app
