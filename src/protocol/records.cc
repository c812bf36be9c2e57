/*
 * Binds the agent API's records to their JSON keys, and holds the limits and defaults of the
 * managed configuration. A template for each record form passes key, member and emission rule to a
 * visitor in written order. The macro near the end wraps these templates in DescribeFields
 * overloads, one taking a FieldWriter and one a FieldReader, so both directions follow the same
 * list. Reading does not apply the limits: a caller that needs them must call AgentConfig::Valid()
 * on the parsed record.
 */
#include "protocol/records.h"

namespace corvane::protocol {
namespace {

constexpr Emit kAlways = Emit::kAlways;
constexpr Emit kOmitEmpty = Emit::kOmitEmpty;

// Each record's members, in the order they are written. One template serves writing (R is
// const) and reading.
template <typename V, typename R>
void responseMeta(V& v, R& r) {
  // Both keys are written even when unset: the id as "" and the time as "0001-01-01T00:00:00Z",
  // which reads back as an absent time.
  v.Field("request_id", r.request_id, kAlways);
  v.Field("server_time", r.server_time, kAlways);
}

template <typename V, typename R>
void networkSummary(V& v, R& r) {
  // With kOmitEmpty on each member, a network about which nothing is known is written as {}.
  v.Field("interface_name", r.interface_name, kOmitEmpty);
  v.Field("hardware_addr", r.hardware_addr, kOmitEmpty);
  v.Field("addresses", r.addresses, kOmitEmpty);
  v.Field("gateway", r.gateway, kOmitEmpty);
  v.Field("dns_resolvers", r.dns_resolvers, kOmitEmpty);
  v.Field("gateway_mac", r.gateway_mac, kOmitEmpty);
  v.Field("gateway_vendor", r.gateway_vendor, kOmitEmpty);
  v.Field("gateway_model", r.gateway_model, kOmitEmpty);
  v.Field("isp_edge", r.isp_edge, kOmitEmpty);
  v.Field("diagnosis", r.diagnosis, kOmitEmpty);
}

template <typename V, typename R>
void healthSummary(V& v, R& r) {
  v.Field("uptime_seconds", r.uptime_seconds, kAlways);
  v.Field("memory_bytes", r.memory_bytes, kOmitEmpty);
  v.Field("num_goroutine", r.num_goroutine, kOmitEmpty);
  // The spool counts are written at 0 too, so an empty spool shows as 0 and not as a key left out.
  v.Field("spool_checks", r.spool_checks, kAlways);
  v.Field("spool_events", r.spool_events, kAlways);
  // For an optional, empty means absent: a present 0 is still written as "temperature":0.
  v.Field("temperature", r.temperature, kOmitEmpty);
}

template <typename V, typename R>
void heartbeatRequest(V& v, R& r) {
  v.Field("version", r.version, kAlways);
  v.Field("platform", r.platform, kAlways);
  v.Field("architecture", r.architecture, kAlways);
  v.Field("hardware_model", r.hardware_model, kOmitEmpty);
  v.Field("boot_id", r.boot_id, kOmitEmpty);
  v.Field("run_id", r.run_id, kAlways);
  v.Field("config_revision", r.config_revision, kAlways);
  v.Field("network", r.network, kAlways);
  v.Field("health", r.health, kAlways);
}

template <typename V, typename R>
void heartbeatResponse(V& v, R& r) {
  // Inline writes the members of meta beside the record's own keys, ahead of them, where Field
  // would nest them in an object.
  v.Inline(r.meta);
  v.Field("claim_status", r.claim_status, kAlways);
  v.Field("site_id", r.site_id, kOmitEmpty);
  v.Field("desired_config_revision", r.desired_config_revision, kAlways);
  v.Field("desired_version", r.desired_version, kOmitEmpty);
  v.Field("poll_interval_seconds", r.poll_interval_seconds, kAlways);
}

template <typename V, typename R>
void checkRecord(V& v, R& r) {
  v.Field("check_type", r.check_type, kAlways);
  v.Field("target", r.target, kAlways);
  v.Field("status", r.status, kAlways);
  // This is a plain double, so a latency of exactly 0 and one never measured look the same once
  // written.
  v.Field("latency_ms", r.latency_ms, kOmitEmpty);
  v.Field("error_category", r.error_category, kOmitEmpty);
  v.Field("occurred_at", r.occurred_at, kAlways);
  v.Field("detail", r.detail, kOmitEmpty);
}

template <typename V, typename R>
void eventRecord(V& v, R& r) {
  v.Field("event_type", r.event_type, kAlways);
  v.Field("severity", r.severity, kOmitEmpty);
  v.Field("occurred_at", r.occurred_at, kAlways);
  v.Field("metadata", r.metadata, kOmitEmpty);
}

// Serves both ChecksRequest and EventsRequest, which differ only in the element type of `records`.
template <typename V, typename R>
void batchRequest(V& v, R& r) {
  v.Field("batch_id", r.batch_id, kAlways);
  v.Field("records", r.records, kAlways);
}

template <typename V, typename R>
void ingestResponse(V& v, R& r) {
  v.Inline(r.meta);
  v.Field("accepted", r.accepted, kAlways);
  v.Field("duplicate", r.duplicate, kAlways);
}

template <typename V, typename R>
void agentConfig(V& v, R& r) {
  v.Field("revision", r.revision, kAlways);
  v.Field("site_id", r.site_id, kOmitEmpty);
  v.Field("interface", r.network_interface, kAlways);
  v.Field("gateway_interval_seconds", r.gateway_interval_seconds, kAlways);
  v.Field("internet_interval_seconds", r.internet_interval_seconds, kAlways);
  v.Field("dns_interval_seconds", r.dns_interval_seconds, kAlways);
  v.Field("http_interval_seconds", r.http_interval_seconds, kAlways);
  // Absent targets are written as null, unlike the absent quality settings below, whose keys
  // disappear.
  v.Field("public_targets", r.public_targets, kAlways);
  v.Field("update_channel", r.update_channel, kAlways);
  v.Field("log_level", r.log_level, kAlways);
  // A rate of 0 (no trains) differs from an absent one (built-in rate), so the member must stay an
  // optional: a plain double would lose the 0 here.
  v.Field("quality_rate_per_second", r.quality_rate_per_second, Emit::kOmitEmpty);
  v.Field("quality_loss_threshold_pct", r.quality_loss_threshold_pct, Emit::kOmitEmpty);
  v.Field("quality_jitter_threshold_ms", r.quality_jitter_threshold_ms, Emit::kOmitEmpty);
}

template <typename V, typename R>
void configResponse(V& v, R& r) {
  v.Inline(r.meta);
  v.Field("config", r.config, kAlways);
}

template <typename V, typename R>
void errorResponse(V& v, R& r) {
  v.Inline(r.meta);
  v.Field("code", r.code, kAlways);
  v.Field("message", r.message, kAlways);
}

// Both ends count: 1 and 3600 pass, 0 and 3601 fail. As 0 is also the zero value, an interval that
// was never set fails.
bool validInterval(int64_t seconds) { return seconds >= 1 && seconds <= 3600; }

// NaN fails every comparison, and so the test.
bool validQualityRate(const std::optional<double>& rate) {
  // The accepted values have a gap: 0 passes, 0.19 fails, 0.2 passes.
  return !rate || *rate == 0 || (*rate >= 0.2 && *rate <= 5);
}

// `value` absent, or within (low, high] (`low` itself excluded) or [low, high].
bool validOptional(const std::optional<double>& value, double low, double high,
                   bool low_included) {
  if (!value) return true;
  // NaN fails here as well, since both comparisons with it are false. With `low` 0 and excluded, 0
  // fails and 0.1 passes.
  return (low_included ? *value >= low : *value > low) && *value <= high;
}

}  // namespace

bool AgentConfig::Valid() const {
  // The test for absent targets must come before size(), which reads through the optional. Only
  // the number of targets counts, not their text or whether they repeat.
  return validInterval(gateway_interval_seconds) && validInterval(internet_interval_seconds) &&
         validInterval(dns_interval_seconds) && validInterval(http_interval_seconds) &&
         (!public_targets || public_targets->size() <= kMaxPublicTargets) &&
         validQualityRate(quality_rate_per_second) &&
         validOptional(quality_loss_threshold_pct, 0, 100, /*low_included=*/false) &&
         validOptional(quality_jitter_threshold_ms, 0.1, 10000, /*low_included=*/true);
}

AgentConfig DefaultAgentConfig() {
  AgentConfig c;
  // The four intervals are what makes this record pass Valid(), as their zero values would not.
  // Targets and quality settings stay absent, which keeps the built-in ones.
  c.gateway_interval_seconds = 5;
  c.internet_interval_seconds = 10;
  c.dns_interval_seconds = 30;
  c.http_interval_seconds = 60;
  c.update_channel = "stable";
  c.log_level = "info";
  return c;
}

// For the writer, R is deduced as a const type, so a template that changed its record would not
// compile. A new record needs its template, a line below and both declarations in the header;
// without the line, code that uses the declared overloads fails to link.
#define CORVANE_DESCRIBE(Type, fn)                                 \
  void DescribeFields(FieldWriter& v, const Type& r) { fn(v, r); } \
  void DescribeFields(FieldReader& v, Type& r) { fn(v, r); }

CORVANE_DESCRIBE(ResponseMeta, responseMeta)
CORVANE_DESCRIBE(NetworkSummary, networkSummary)
CORVANE_DESCRIBE(HealthSummary, healthSummary)
CORVANE_DESCRIBE(HeartbeatRequest, heartbeatRequest)
CORVANE_DESCRIBE(HeartbeatResponse, heartbeatResponse)
CORVANE_DESCRIBE(CheckRecord, checkRecord)
CORVANE_DESCRIBE(EventRecord, eventRecord)
CORVANE_DESCRIBE(ChecksRequest, batchRequest)
CORVANE_DESCRIBE(EventsRequest, batchRequest)
CORVANE_DESCRIBE(IngestResponse, ingestResponse)
CORVANE_DESCRIBE(AgentConfig, agentConfig)
CORVANE_DESCRIBE(ConfigResponse, configResponse)
CORVANE_DESCRIBE(ErrorResponse, errorResponse)

#undef CORVANE_DESCRIBE

}  // namespace corvane::protocol
