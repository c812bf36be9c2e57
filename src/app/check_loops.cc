// The four check loops. Each runs its step at once, then waits its interval (read afresh
// before every wait, so a new configuration applies from the next wait) measured from the
// end of one step to the start of the next.
#include "app/internal/agent.h"

#include <algorithm>
#include <string>

namespace corvane::app {
namespace {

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

TaskBody agentState::checkLoop(Step step, const std::atomic<int64_t>& secs) {
  return [step = std::move(step), &secs](const Token& token) {
    if (!step(token)) return;
    while (token.SleepFor(checkWait(secs.load()))) {
      if (!step(token)) return;
    }
  };
}

void agentState::startCheckLoops(const Spawn& spawn) {
  spawn(checkLoop([this](const Token& t) { return gatewayStep(t); }, gateway_secs));
  internet_up.store(true);
  spawn(checkLoop([this](const Token& t) { return internetStep(t); }, internet_secs));
  spawn(checkLoop([this](const Token& t) { return dnsStep(t); }, dns_secs));
  spawn(checkLoop([this](const Token& t) { return httpsStep(t); }, https_secs));
}

bool agentState::gatewayStep(const Token& token) {
  checks::Result result = runner.load()->Gateway(token);
  if (stoppedDuring(token)) return false;
  recordResult(result);
  if (result.status == checks::Status::kUnsupported) {
    log.Warn().Msg("gateway check unsupported on this platform; disabling");
    return false;
  }
  return true;
}

bool agentState::internetStep(const Token& token) {
  std::vector<checks::Result> results = runner.load()->Internet(token);
  if (stoppedDuring(token)) return false;
  for (const checks::Result& r : results) recordResult(r);
  noteReachability(token, results);
  return true;
}

void agentState::noteReachability(const Token& token, const std::vector<checks::Result>& results) {
  const checks::Verdict v = checks::Reachable(results);
  if (internet_up.exchange(v.reachable) == v.reachable) return;

  (v.reachable ? log.Info() : log.Warn())
      .Bool("reachable", v.reachable)
      .Int("ok", v.ok)
      .Int("supported", v.supported)
      .Msg("internet reachability changed");
  protocol::StringMap metadata{{"quorum_ok", std::to_string(v.ok)},
                               {"quorum_supported", std::to_string(v.supported)}};
  if (!v.reachable) {
    // What the gateway says at the moment the way out was lost tells a local fault from a
    // provider's.
    checks::Result gateway = runner.load()->Gateway(token);
    if (!stoppedDuring(token)) {
      recordResult(gateway);
      metadata["gateway"] = checks::ToText(gateway.status);
    }
  }
  addEvent(protocol::EventRecord{
      .event_type = v.reachable ? "internet_restored" : "internet_lost",
      .severity = v.reachable ? "info" : "critical",
      .occurred_at = now(token),
      .metadata = std::move(metadata),
  });
  kickUpload();
}

bool agentState::dnsStep(const Token& token) {
  std::vector<checks::Result> results = runner.load()->DNS(token);
  if (stoppedDuring(token)) return false;
  for (const checks::Result& r : results) recordResult(r);
  return true;
}

bool agentState::httpsStep(const Token& token) {
  checks::Result result = runner.load()->HTTPSDetailed(token);
  if (stoppedDuring(token)) return false;
  recordResult(result);
  return true;
}

}  // namespace corvane::app
