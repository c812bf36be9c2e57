#include "app/diagnostician.h"

#include <algorithm>
#include <utility>

namespace corvane::app {
namespace {

using diagnosis::Word;

// A loop that has not reported stands for nothing: an HTTPS result that is not there must
// not read as a failed one (a Result's status is "failed" unless set).
checks::Result nothingFromHTTPS() {
  return checks::Result{.type = checks::Type::kHTTPS, .status = checks::Status::kUnsupported};
}

}  // namespace

bool IsDegradation(Word word) {
  switch (word) {
    case Word::kDNSLocal:
    case Word::kDNS:
    case Word::kCaptivePortal:
    case Word::kTLSIntercepted:
    case Word::kServiceUnreachable:
      return true;
    default:
      return false;
  }
}

std::optional<protocol::EventRecord> DegradationEvent(std::optional<Word>& degraded,
                                                      const diagnosis::Diagnosis& now,
                                                      Timestamp at) {
  if (IsDegradation(now.word)) {
    if (degraded == now.word) return std::nullopt;
    degraded = now.word;
    return protocol::EventRecord{
        .event_type = "degraded",
        .severity = "warning",
        .occurred_at = at,
        .metadata = protocol::StringMap{{"diagnosis", std::string(diagnosis::ToText(now.word))},
                                        {"explanation", now.explanation}},
    };
  }
  if (!degraded || (now.word != Word::kNone && now.word != Word::kPartial)) return std::nullopt;
  const Word was = *degraded;
  degraded.reset();
  return protocol::EventRecord{
      .event_type = "degradation_cleared",
      .severity = "info",
      .occurred_at = at,
      .metadata =
          protocol::StringMap{{"diagnosis", std::string(diagnosis::ToText(now.word))},
                              {"previous_diagnosis", std::string(diagnosis::ToText(was))}},
  };
}

Diagnostician::Diagnostician(const ManagedConfig& managed,
                             std::shared_ptr<const platform::NetworkInspector> inspector,
                             Recorder& recorder, const ServiceHealth& service, TracePath trace,
                             Logger log)
    : managed_(managed),
      inspector_(std::move(inspector)),
      recorder_(recorder),
      service_(service),
      trace_(trace ? std::move(trace) : TracePath(checks::DiscoverPath)),
      log_(std::move(log)) {}

void Diagnostician::loop(const Token& token) {
  const int rounds = checks::PathOptions{}.rounds;
  for (;;) {
    trace(token, rounds, currentGateway(token));
    wake_.Wait(token, DeadlineAfter(token.clock().Now(), kPathRefresh));
    if (token.Done()) return;
  }
}

std::optional<IpAddr> Diagnostician::currentGateway(const Token& token) const {
  auto route = inspector_->DefaultRoute(token);
  if (!route) return std::nullopt;
  return route->gateway;
}

checks::Path Diagnostician::trace(const Token& token, int rounds,
                                  const std::optional<IpAddr>& gateway) {
  std::optional<IpAddr> target = checks::PathTarget(managed_.runner()->cfg());
  if (!target) {
    return checks::Path{.unavailable = std::string("no IPv4 ping target to trace")};
  }
  checks::PathOptions options;
  options.rounds = rounds;
  options.own_addrs = checks::OwnAddresses(token, *inspector_);
  const MonoTime started = token.clock().Now();
  checks::Path path = trace_(token, *target, options);
  // A round the stop cut short saw the stop, not the network.
  if (token.Done()) return path;

  std::optional<IpAddr> edge = path.Available() ? path.IspEdge() : std::nullopt;
  std::optional<IpAddr> last = path.Available() ? path.LastHop() : std::nullopt;
  {
    MutexLock lock(mu_);
    // A discovery that began before the loss's round and ended after it keeps the newer one.
    if (!traced_ || traced_->started <= started) {
      traced_ = Traced{.path = path, .gateway = gateway, .started = started};
    }
    if (gateway && edge) edges_.insert_or_assign(gateway->ToString(), *edge);
  }
  log_.Info()
      .Str("target", target->ToString())
      .Str("gateway", gateway ? gateway->ToString() : std::string())
      .Str("isp_edge", edge ? edge->ToString() : std::string())
      .Str("last_hop", last ? last->ToString() : std::string())
      .Str("unavailable", path.unavailable.value_or(""))
      .Msg("path traced");
  return path;
}

void Diagnostician::noteGateway(const checks::Result& result) {
  MutexLock lock(mu_);
  latest_.gateway = result;
}

void Diagnostician::beginInternetStep() {
  MutexLock lock(mu_);
  at_step_start_ = AtStepStart{.dns = latest_.dns,
                               .https = latest_.https,
                               .dns_at = latest_.dns_at,
                               .https_at = latest_.https_at};
}

void Diagnostician::noteInternet(const Token& token, std::span<const checks::Result> results,
                                 MonoTime started) {
  {
    MutexLock lock(mu_);
    latest_.internet.emplace(results.begin(), results.end());
    if (checks::Reachable(results).reachable) {
      if (lost_since_) {
        lost_since_.reset();
        back_since_ = started;
        last_.reset();
      }
    } else if (!lost_since_) {
      lost_since_ = started;
    }
  }
  evaluate(token);
}

void Diagnostician::noteDNS(const Token& token, std::span<const checks::Result> results) {
  {
    MutexLock lock(mu_);
    latest_.dns.emplace(results.begin(), results.end());
    latest_.dns_at = token.clock().Now();
  }
}

void Diagnostician::noteHTTPS(const Token& token, const checks::Result& result) {
  {
    MutexLock lock(mu_);
    latest_.https = result;
    latest_.https_at = token.clock().Now();
  }
}

Diagnostician::Loss Diagnostician::diagnoseLoss(const Token& token,
                                                std::span<const checks::Result> internet,
                                                const checks::Result& gateway, MonoTime started) {
  {
    MutexLock lock(mu_);
    latest_.internet.emplace(internet.begin(), internet.end());
    latest_.gateway = gateway;
    lost_since_ = started;
  }
  // One round only: the loss's event waits for it, and a round is bounded.
  checks::Path path = trace(token, 1, currentGateway(token));
  evaluate(token);
  MutexLock lock(mu_);
  Loss loss;
  if (last_) loss.diagnosis = *last_;
  if (path.Available()) loss.last_hop = path.LastHop();
  return loss;
}

std::optional<checks::CycleResult> Diagnostician::cycleLocked() const {
  if (!latest_.gateway || !latest_.internet) return std::nullopt;
  checks::CycleResult c;
  c.gateway = *latest_.gateway;
  c.internet = *latest_.internet;
  c.https = nothingFromHTTPS();
  if (lost_since_) {
    // While the internet is lost, only what was found since says anything about the loss:
    // a lookup that answered before the fault would place it beyond the ISP.
    if (latest_.dns && latest_.dns_at >= *lost_since_) c.dns = *latest_.dns;
    if (latest_.https && latest_.https_at >= *lost_since_) c.https = *latest_.https;
    return c;
  }
  // While it is reachable, what the step found when it began; a loop that has not
  // reported yet would read as a fault.
  const AtStepStart known = at_step_start_.value_or(AtStepStart{.dns = latest_.dns,
                                                                .https = latest_.https,
                                                                .dns_at = latest_.dns_at,
                                                                .https_at = latest_.https_at});
  if (!known.dns || !known.https) return std::nullopt;
  if (known.dns_at < back_since_ || known.https_at < back_since_) return std::nullopt;
  c.dns = *known.dns;
  c.https = *known.https;
  return c;
}

diagnosis::Diagnosis Diagnostician::diagnoseLocked(
    const checks::CycleResult& cycle, std::optional<platform::NeighbourState> neighbour) {
  diagnosis::Context ctx;
  const std::optional<IpAddr> gateway =
      cycle.route ? std::optional<IpAddr>(cycle.route->gateway) : std::nullopt;
  // Where the replies stop is evidence only when traced during this outage, behind this
  // gateway: a path from before the fault would show the way as open.
  if (lost_since_ && traced_ && traced_->started >= *lost_since_ && traced_->gateway == gateway) {
    ctx.path = &traced_->path;
  }
  if (gateway) {
    if (auto it = edges_.find(gateway->ToString()); it != edges_.end()) ctx.isp_edge = it->second;
  }
  ctx.gateway_neighbour = neighbour;
  // The service's failures count only when begun since the internet came back and since
  // the last diagnosis of a fault that would explain them.
  ctx.service_ok = service_.ok(std::max(back_since_, explained_until_));
  return diagnosis::Diagnose(cycle, ctx);
}

void Diagnostician::evaluate(const Token& token) {
  // The host's side, read before the lock: the inspector may take a while.
  auto route = inspector_->DefaultRoute(token);
  auto resolvers = inspector_->DNSResolvers(token);
  std::optional<platform::NeighbourState> neighbour;
  if (route) {
    if (auto state = inspector_->Neighbour(token, route->gateway)) neighbour = *state;
  }
  if (token.Done()) return;

  MutexLock lock(mu_);
  std::optional<checks::CycleResult> cycle = cycleLocked();
  if (!cycle) {
    at_step_start_.reset();
    return;
  }
  if (route) cycle->route = *route;
  if (resolvers) cycle->resolvers = *resolvers;

  const std::optional<IpAddr> gateway =
      route ? std::optional<IpAddr>(route->gateway) : std::nullopt;
  // A new gateway means a new path; the first one is traced by the round at start.
  if (last_ && gateway != gateway_) wake_.Kick();
  gateway_ = gateway;

  const diagnosis::Diagnosis d = diagnoseLocked(*cycle, neighbour);
  at_step_start_.reset();
  noteWordLocked(token, d, checks::Reachable(cycle->internet).reachable);
}

void Diagnostician::noteWordLocked(const Token& token, const diagnosis::Diagnosis& d,
                                   bool reachable) {
  const bool changed = last_ ? last_->word != d.word : d.word != Word::kNone;
  const bool held = last_ && last_->word == d.word;
  if (changed) {
    log_.Info()
        .Str("diagnosis", diagnosis::ToText(d.word))
        .Str("explanation", d.explanation)
        .Strs("evidence", d.evidence)
        .Msg("diagnosis changed");
    // Where the replies stop now may differ from the last round's path.
    if (last_) wake_.Kick();
  }
  last_ = d;
  if (!reachable || (IsDegradation(d.word) && d.word != Word::kServiceUnreachable)) {
    explained_until_ = token.clock().Now();
  }
  // While the internet is lost, its loss is the event; a degradation in force waits for it
  // to come back. A word raises or clears a degradation once two diagnoses in a row agree
  // on it: the loops report at their own times, and one step may see the service's or the
  // resolver's failure of a moment (the service not yet asked again after a fault that
  // cut it off has gone) that the next step no longer sees.
  if (!reachable || !held) return;
  std::optional<protocol::EventRecord> event =
      DegradationEvent(degraded_, d, token.clock().WallNow());
  if (!event) return;
  (event->event_type == "degraded" ? log_.Warn() : log_.Info())
      .Str("diagnosis", diagnosis::ToText(d.word))
      .Str("explanation", d.explanation)
      .Msg(event->event_type == "degraded" ? "network degraded" : "degradation cleared");
  recorder_.addEvent(*event);
  recorder_.kickUpload();
}

std::optional<IpAddr> Diagnostician::ispEdge() const {
  MutexLock lock(mu_);
  // Before the first diagnosis, the gateway the first round was traced behind.
  std::optional<IpAddr> gateway = gateway_;
  if (!gateway && traced_) gateway = traced_->gateway;
  if (!gateway) return std::nullopt;
  auto it = edges_.find(gateway->ToString());
  if (it == edges_.end()) return std::nullopt;
  return it->second;
}

std::string Diagnostician::word() const {
  MutexLock lock(mu_);
  return last_ ? std::string(diagnosis::ToText(last_->word)) : std::string();
}

}  // namespace corvane::app
