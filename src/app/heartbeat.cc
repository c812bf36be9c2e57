// The heartbeat: the agent's health and network for the service, and the service's
// instructions back (claim, poll interval, the configuration revision to run).
#include "app/internal/agent.h"

#include "platform/process_stats.h"
#include "version/version.h"

#include <algorithm>
#include <ostream>

namespace corvane::app {
namespace {

constexpr std::string_view kClaimedNotice =
    "\n  Agent claimed \u2014 it now also appears in your dashboard.\n\n";

}  // namespace

std::string jsonNumber(int64_t n) { return std::to_string(n); }

void agentState::heartbeatLoop(const Token& token) {
  Duration interval = opts.heartbeat_interval > Duration::zero() ? opts.heartbeat_interval
                                                                 : kDefaultHeartbeatInterval;
  do {
    heartbeatOnce(token, interval);
  } while (token.SleepFor(interval));
}

void agentState::heartbeatOnce(const Token& token, Duration& interval) {
  CancelSource limit(token, kHeartbeatLimit);
  const Token& hb = limit.token();

  const spool::RecordCounts counts = spool->Counts();
  const uint64_t heap = platform::HeapBytesInUse();
  const int64_t revision = currentRevision();
  protocol::NetworkSummary network = networkSummary(hb);
  const int64_t uptime =
      std::chrono::duration_cast<std::chrono::seconds>(token.clock().Now() - started).count();

  const protocol::HeartbeatRequest request{
      .version = std::string(version::Version),
      .platform = std::string(version::OS),
      .architecture = std::string(version::Arch),
      .run_id = run_id,
      .config_revision = revision,
      .network = std::move(network),
      .health =
          {
              .uptime_seconds = uptime,
              .memory_bytes = heap,
              .num_goroutine = std::max<int64_t>(1, tasks.Running()),
              .spool_checks = counts.checks,
              .spool_events = counts.events,
          },
  };
  auto reply = client->Heartbeat(hb, request);
  if (!reply) {
    log.Warn().Err(reply.error()).Msg("heartbeat failed; will retry");
    return;
  }

  const bool now_claimed = reply->Claimed();
  const bool was_claimed = claimed.exchange(now_claimed);
  if (!now_claimed) saw_unclaimed.store(true);
  if (now_claimed && !was_claimed) {
    log.Info().Str("site_id", reply->site_id).Msg("agent claimed");
    if (saw_unclaimed.load()) *banner << kClaimedNotice << std::flush;
    kickUpload();
  }
  if (reply->poll_interval_seconds > 0 && opts.heartbeat_interval <= Duration::zero()) {
    interval = std::chrono::seconds(std::min(reply->poll_interval_seconds, kMaxPollIntervalSeconds));
  }
  if (reply->desired_config_revision > currentRevision()) fetchAndApplyConfig(token);
}

void agentState::fetchAndApplyConfig(const Token& token) {
  CancelSource limit(token, kConfigFetchLimit);
  auto reply = client->GetConfig(limit.token());
  if (!reply) {
    log.Error().Err(reply.error()).Msg("fetch config");
    return;
  }
  const protocol::AgentConfig& cfg = reply->config;
  const protocol::StringMap metadata{{"revision", jsonNumber(cfg.revision)}};
  if (!cfg.Valid()) {
    log.Error().Int64("revision", cfg.revision).Msg("rejected invalid configuration");
    addEvent(protocol::EventRecord{.event_type = "config_failed",
                                   .severity = "warning",
                                   .occurred_at = now(token),
                                   .metadata = metadata});
    return;
  }
  applyManaged(cfg, /*persist=*/true);
  log.Info().Int64("revision", cfg.revision).Msg("configuration applied");
  addEvent(protocol::EventRecord{
      .event_type = "config_applied", .occurred_at = now(token), .metadata = metadata});
  kickUpload();
}

}  // namespace corvane::app
