/*
 * Sends the agent's state to the service at intervals and acts on each reply. loop() owns the
 * interval and lends it to once(), which gathers counts, heap, revision and network, sends them
 * under a time limit, and then handles the claim, the poll interval and a newer configuration
 * revision, in that order. A failed heartbeat returns before those steps and leaves all three as
 * they were. fetchAndApplyConfig validates before it applies, and records an applied or a rejected
 * configuration as an event.
 */
#include "app/heartbeat.h"

#include "app/network_summary.h"
#include "platform/process_stats.h"
#include "version/version.h"

#include <algorithm>
#include <ostream>

namespace corvane::app {
namespace {

constexpr Duration kHeartbeatLimit = std::chrono::seconds(15);
constexpr Duration kConfigFetchLimit = std::chrono::seconds(15);
// The service's poll interval is honoured up to a day; larger values would overflow a
// nanosecond count and mean nothing for a heartbeat.
constexpr int64_t kMaxPollIntervalSeconds = 24 * 3600;

constexpr std::string_view kClaimedNotice =
    "\n  Agent claimed \u2014 it now also appears in your dashboard.\n\n";

}  // namespace

std::string jsonNumber(int64_t n) { return std::to_string(n); }

Heartbeat::Heartbeat(const telemetry::Client& client, const spool::Spool& spool,
                     ManagedConfig& managed, Recorder& recorder,
                     const platform::NetworkInspector& inspector, GatewayIdentity& gateway,
                     const Diagnostician& diagnostician, ServiceHealth& service, Run run,
                     std::ostream& banner, Duration fixed_interval, Logger log)
    : client_(client),
      spool_(spool),
      managed_(managed),
      recorder_(recorder),
      inspector_(inspector),
      gateway_(gateway),
      diagnostician_(diagnostician),
      service_(service),
      run_(std::move(run)),
      banner_(banner),
      fixed_interval_(fixed_interval),
      log_(std::move(log)) {}

void Heartbeat::loop(const Token& token) {
  Duration interval =
      fixed_interval_ > Duration::zero() ? fixed_interval_ : kDefaultHeartbeatInterval;
  do {
    // once() may rewrite the interval before the wait reads it, so a new poll interval already
    // governs the next sleep.
    once(token, interval);
  } while (token.SleepFor(interval));
}

void Heartbeat::once(const Token& token, Duration& interval) {
  const MonoTime started = token.clock().Now();
  // The limit covers gathering the network summary as well as the request, so time spent there is
  // lost to the request.
  CancelSource limit(token, kHeartbeatLimit);
  const Token& hb = limit.token();

  const spool::RecordCounts counts = spool_.Counts();
  const uint64_t heap = platform::HeapBytesInUse();
  const int64_t revision = managed_.revision();
  protocol::NetworkSummary network = networkSummary(hb, inspector_, gateway_);
  if (std::optional<IpAddr> edge = diagnostician_.ispEdge()) network.isp_edge = edge->ToString();
  network.diagnosis = diagnostician_.word();
  const int64_t uptime =
      std::chrono::duration_cast<std::chrono::seconds>(token.clock().Now() - run_.started).count();

  // num_goroutine is at least 1, also when run_.tasks is null or no task is running.
  const protocol::HeartbeatRequest request{
      .version = std::string(version::Version),
      .platform = std::string(version::OS),
      .architecture = std::string(version::Arch),
      .run_id = run_.id,
      .config_revision = revision,
      .network = std::move(network),
      .health =
          {
              .uptime_seconds = uptime,
              .memory_bytes = heap,
              .num_goroutine = std::max<int64_t>(1, run_.tasks ? run_.tasks->Running() : 0),
              .spool_checks = counts.checks,
              .spool_events = counts.events,
          },
  };
  auto reply = client_.Heartbeat(hb, request);
  if (!reply) {
    // A heartbeat the agent's stop cut short says nothing about the service.
    if (!token.Done()) service_.noteHeartbeat(false, started);
    log_.Warn().Err(reply.error()).Msg("heartbeat failed; will retry");
    return;
  }
  service_.noteHeartbeat(true, started);

  const bool now_claimed = reply->Claimed();
  // exchange hands back the previous state, so the log line, the notice and the upload kick come
  // with the change to claimed, not with each claimed reply. A claim lost and regained is a change
  // again.
  const bool was_claimed = claimed_.exchange(now_claimed);
  if (!now_claimed) saw_unclaimed_ = true;
  if (now_claimed && !was_claimed) {
    log_.Info().Str("site_id", reply->site_id).Msg("agent claimed");
    if (saw_unclaimed_) banner_ << kClaimedNotice << std::flush;
    recorder_.kickUpload();
  }
  // 0 or less keeps the interval in force; 2^62 becomes 86400 s. The cap is applied to the
  // integer, before the conversion to Duration that could overflow.
  if (reply->poll_interval_seconds > 0 && fixed_interval_ <= Duration::zero()) {
    interval =
        std::chrono::seconds(std::min(reply->poll_interval_seconds, kMaxPollIntervalSeconds));
  }
  // Passes token, not hb, so the fetch gets its own 15 s however much of the limit the heartbeat
  // used.
  if (reply->desired_config_revision > managed_.revision()) fetchAndApplyConfig(token);
}

void Heartbeat::fetchAndApplyConfig(const Token& token) {
  CancelSource limit(token, kConfigFetchLimit);
  auto reply = client_.GetConfig(limit.token());
  if (!reply) {
    log_.Error().Err(reply.error()).Msg("fetch config");
    return;
  }
  const protocol::AgentConfig& cfg = reply->config;
  const protocol::StringMap metadata{{"revision", jsonNumber(cfg.revision)}};
  // A rejection leaves managed_ alone, so its revision stays behind the desired one and the next
  // heartbeat fetches again for as long as the service asks for it.
  if (!cfg.Valid()) {
    log_.Error().Int64("revision", cfg.revision).Msg("rejected invalid configuration");
    recorder_.addEvent(protocol::EventRecord{.event_type = "config_failed",
                                             .severity = "warning",
                                             .occurred_at = token.clock().WallNow(),
                                             .metadata = metadata});
    return;
  }
  managed_.apply(cfg, /*persist=*/true);
  log_.Info().Int64("revision", cfg.revision).Msg("configuration applied");
  recorder_.addEvent(protocol::EventRecord{.event_type = "config_applied",
                                           .occurred_at = token.clock().WallNow(),
                                           .metadata = metadata});
  recorder_.kickUpload();
}

}  // namespace corvane::app
