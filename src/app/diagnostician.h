// The running agent's diagnosis: where the fault lies, from the latest result of every
// check loop, the path towards the public targets, the neighbour table and what the
// service said lately. It keeps the path and the ISP's edge of the current gateway, traces
// the path again at start, when the gateway changes, once an hour and at once when the
// diagnosis changes, and once (one round, bounded) when the internet is lost, so that the
// loss's event can say where the replies stop. A change of diagnosis while the internet
// stays reachable is an event of its own once two diagnoses in a row agree on it:
// "degraded", and "degradation_cleared" once it is over.
#pragma once

#include "app/internal/upload_kick.h"
#include "app/managed.h"
#include "app/recorder.h"
#include "app/service_health.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "base/token.h"
#include "checks/checks.h"
#include "checks/path.h"
#include "diagnosis/diagnosis.h"
#include "platform/network_inspector.h"
#include "protocol/records.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::app {

// Traces the path to `target`; checks::DiscoverPath unless a test puts another in.
using TracePath =
    std::function<checks::Path(const Token&, const IpAddr& target, const checks::PathOptions&)>;

inline constexpr Duration kPathRefresh = std::chrono::hours(1);

// Whether a diagnosis reached while the internet is reachable makes the site degraded:
// DNS, a portal, an interception, or the service out of reach.
bool IsDegradation(diagnosis::Word word);

// The event, if any, that a diagnosis reached while the internet is reachable makes, given
// the degradation in force (`degraded`, updated): "degraded" when a degradation starts or
// changes its word, "degradation_cleared" when the diagnosis is back to none or partial.
std::optional<protocol::EventRecord> DegradationEvent(std::optional<diagnosis::Word>& degraded,
                                                      const diagnosis::Diagnosis& now,
                                                      Timestamp at);

class Diagnostician {
 public:
  Diagnostician(const ManagedConfig& managed, std::shared_ptr<const platform::NetworkInspector> inspector,
                Recorder& recorder, const ServiceHealth& service, TracePath trace, Logger log);

  // The path task: a round at once, then one whenever asked (a new gateway, a new
  // diagnosis) or an hour after the last, until the token ends.
  void loop(const Token& token);

  // The loops' results as they come. The internet step, which judges reachability,
  // diagnoses: from its own results and the latest of the other loops, once every loop has
  // reported.
  void noteGateway(const checks::Result& result);
  void noteDNS(const Token& token, std::span<const checks::Result> results);
  void noteHTTPS(const Token& token, const checks::Result& result);
  // An internet step begins: the DNS and HTTPS results known now are the ones its
  // diagnosis goes by while the internet is reachable. A lookup that fails during the step
  // may be the first sign of a loss that the step is about to find; it counts from the next
  // step, which, if it still finds the internet reachable, shows it to be a fault of its own.
  void beginInternetStep() EXCLUDES(mu_);
  // The internet step's results; `started` is when the step began.
  void noteInternet(const Token& token, std::span<const checks::Result> results, MonoTime started);

  // The internet was judged lost by `internet` (the step that began at `started`), with
  // `gateway` checked just after: one path round, bounded, then the diagnosis of the loss.
  struct Loss {
    diagnosis::Diagnosis diagnosis;
    std::optional<IpAddr> last_hop;
  };
  Loss diagnoseLoss(const Token& token, std::span<const checks::Result> internet,
                    const checks::Result& gateway, MonoTime started);

  // For the heartbeat: the ISP's edge of the current gateway, when known, and the word of
  // the latest diagnosis ("" before the first, and after an outage until every loop has
  // reported again).
  std::optional<IpAddr> ispEdge() const;
  std::string word() const;

 private:
  // What the loops reported last, and when.
  struct Latest {
    std::optional<checks::Result> gateway;
    std::optional<std::vector<checks::Result>> internet;
    std::optional<std::vector<checks::Result>> dns;
    std::optional<checks::Result> https;
    MonoTime dns_at{};
    MonoTime https_at{};
  };
  // The DNS and HTTPS results as an internet step found them when it began.
  struct AtStepStart {
    std::optional<std::vector<checks::Result>> dns;
    std::optional<checks::Result> https;
    MonoTime dns_at{};
    MonoTime https_at{};
  };
  // A path and the gateway it was traced behind.
  struct Traced {
    checks::Path path;
    std::optional<IpAddr> gateway;
    MonoTime started{};
  };

  // One discovery of `rounds` rounds behind the current gateway; remembers its path and the
  // ISP's edge.
  checks::Path trace(const Token& token, int rounds, const std::optional<IpAddr>& gateway)
      EXCLUDES(mu_);
  // Diagnoses from what the loops reported; records the events a change makes.
  void evaluate(const Token& token) EXCLUDES(mu_);
  diagnosis::Diagnosis diagnoseLocked(const checks::CycleResult& cycle,
                                      std::optional<platform::NeighbourState> neighbour)
      REQUIRES(mu_);
  // The cycle the latest results make; nothing until every loop has reported.
  std::optional<checks::CycleResult> cycleLocked() const REQUIRES(mu_);
  void noteWordLocked(const Token& token, const diagnosis::Diagnosis& d, bool reachable)
      REQUIRES(mu_);
  std::optional<IpAddr> currentGateway(const Token& token) const;

  const ManagedConfig& managed_;
  const std::shared_ptr<const platform::NetworkInspector> inspector_;
  Recorder& recorder_;
  const ServiceHealth& service_;
  const TracePath trace_;
  const Logger log_;
  // Asks the path task for a round now.
  UploadKick wake_;

  mutable Mutex mu_;
  Latest latest_ GUARDED_BY(mu_);
  std::optional<AtStepStart> at_step_start_ GUARDED_BY(mu_);
  std::optional<Traced> traced_ GUARDED_BY(mu_);
  // The ISP's edge as last found behind each gateway, by the gateway's address text.
  std::map<std::string, IpAddr> edges_ GUARDED_BY(mu_);
  // The gateway of the last diagnosis, to see it change.
  std::optional<IpAddr> gateway_ GUARDED_BY(mu_);
  std::optional<diagnosis::Diagnosis> last_ GUARDED_BY(mu_);
  // Since when the internet is lost (the start of the step that found it); nothing while
  // it is reachable.
  std::optional<MonoTime> lost_since_ GUARDED_BY(mu_);
  // Since when the internet is back: DNS and HTTPS results from before say nothing about
  // the network now.
  MonoTime back_since_ GUARDED_BY(mu_){};
  // When a fault that cuts the service off (an outage, DNS, a portal, an interception) was
  // last diagnosed: the service's failures from before are explained by it.
  MonoTime explained_until_ GUARDED_BY(mu_){};
  std::optional<diagnosis::Word> degraded_ GUARDED_BY(mu_);
};

}  // namespace corvane::app
