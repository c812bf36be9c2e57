#include "app/check_loops.h"

#include <algorithm>
#include <string>

namespace corvane::app {
namespace {

constexpr Duration kDefaultCheckWait = std::chrono::seconds(30);

// Intervals come from validated configurations (at most an hour); the bound only keeps a
// conversion to nanoseconds from overflowing whatever happens.
constexpr int64_t kMaxWaitSeconds = 24 * 3600;

Duration checkWait(int64_t secs) {
  if (secs <= 0) return kDefaultCheckWait;
  return std::chrono::seconds(std::min(secs, kMaxWaitSeconds));
}

// A step that the agent's stop cut short measured the stop, not the network: its probes
// fail as they are cancelled, and recording them (or judging the way out by them) would
// report an outage that never happened.
bool stoppedDuring(const Token& token) { return token.Done(); }

}  // namespace

TaskBody checkLoop(Step step, const std::atomic<int64_t>& secs) {
  return [step = std::move(step), &secs](const Token& token) {
    if (!step(token)) return;
    while (token.SleepFor(checkWait(secs.load()))) {
      if (!step(token)) return;
    }
  };
}

CheckLoops::CheckLoops(const ManagedConfig& managed, Recorder& recorder,
                       Diagnostician& diagnostician, Logger log, LineQuality* line)
    : managed_(managed),
      recorder_(recorder),
      diagnostician_(diagnostician),
      log_(std::move(log)),
      line_(line) {}

void CheckLoops::start(const Spawn& spawn) {
  const ManagedConfig::Intervals& secs = managed_.intervals();
  spawn(checkLoop([this](const Token& t) { return gatewayStep(t); }, secs.gateway));
  internet_up_.store(true);
  spawn(checkLoop([this](const Token& t) { return internetStep(t); }, secs.internet));
  spawn(checkLoop([this](const Token& t) { return dnsStep(t); }, secs.dns));
  spawn(checkLoop([this](const Token& t) { return httpsStep(t); }, secs.https));
}

bool CheckLoops::gatewayStep(const Token& token) {
  checks::Result result = managed_.runner()->Gateway(token);
  if (stoppedDuring(token)) return false;
  if (line_ != nullptr) line_->addDetail(result);
  recorder_.recordResult(result);
  diagnostician_.noteGateway(result);
  if (result.status == checks::Status::kUnsupported) {
    log_.Warn().Msg("gateway check unsupported on this platform; disabling");
    return false;
  }
  return true;
}

bool CheckLoops::internetStep(const Token& token) {
  const MonoTime started = token.clock().Now();
  diagnostician_.beginInternetStep();
  std::vector<checks::Result> results = managed_.runner()->Internet(token);
  if (stoppedDuring(token)) return false;
  for (checks::Result& r : results) {
    if (line_ != nullptr) line_->addDetail(r);
    recorder_.recordResult(r);
  }
  noteReachability(token, results, started);
  return true;
}

void CheckLoops::noteReachability(const Token& token, const std::vector<checks::Result>& results) {
  noteReachability(token, results, token.clock().Now());
}

void CheckLoops::noteReachability(const Token& token, const std::vector<checks::Result>& results,
                                  MonoTime started) {
  const checks::Verdict v = checks::Reachable(results);
  if (internet_up_.exchange(v.reachable) == v.reachable) {
    diagnostician_.noteInternet(token, results, started);
    return;
  }

  protocol::StringMap metadata{{"quorum_ok", std::to_string(v.ok)},
                               {"quorum_supported", std::to_string(v.supported)}};
  if (!v.reachable) {
    // What the gateway says at the moment the way out was lost tells a local fault from a
    // provider's. A loss whose gateway check the stop cut short is not recorded at all:
    // the event would lack its "gateway" entry.
    checks::Result gateway = managed_.runner()->Gateway(token);
    if (stoppedDuring(token)) return;
    if (line_ != nullptr) line_->addDetail(gateway);
    recorder_.recordResult(gateway);
    metadata["gateway"] = checks::ToText(gateway.status);
    // Where the replies stop: one path round, bounded, which the event waits for.
    Diagnostician::Loss loss = diagnostician_.diagnoseLoss(token, results, gateway, started);
    if (stoppedDuring(token)) return;
    metadata["diagnosis"] = diagnosis::ToText(loss.diagnosis.word);
    if (loss.last_hop) metadata["last_hop"] = loss.last_hop->ToString();
    lost_at_ = token.clock().Now();
  } else {
    if (lost_at_) {
      metadata["outage_seconds"] = std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(token.clock().Now() - *lost_at_)
              .count());
      lost_at_.reset();
    }
  }
  (v.reachable ? log_.Info() : log_.Warn())
      .Bool("reachable", v.reachable)
      .Int("ok", v.ok)
      .Int("supported", v.supported)
      .Msg("internet reachability changed");
  recorder_.addEvent(protocol::EventRecord{
      .event_type = v.reachable ? "internet_restored" : "internet_lost",
      .severity = v.reachable ? "info" : "critical",
      .occurred_at = token.clock().WallNow(),
      .metadata = std::move(metadata),
  });
  recorder_.kickUpload();
  // After the event: a degradation that the outage hid is cleared or raised after it.
  if (v.reachable) diagnostician_.noteInternet(token, results, started);
}

bool CheckLoops::dnsStep(const Token& token) {
  std::vector<checks::Result> results = managed_.runner()->DNS(token);
  if (stoppedDuring(token)) return false;
  for (const checks::Result& r : results) recorder_.recordResult(r);
  diagnostician_.noteDNS(token, results);
  return true;
}

bool CheckLoops::httpsStep(const Token& token) {
  checks::Result result = managed_.runner()->HTTPSDetailed(token);
  if (stoppedDuring(token)) return false;
  recorder_.recordResult(result);
  diagnostician_.noteHTTPS(token, result);
  return true;
}

}  // namespace corvane::app
