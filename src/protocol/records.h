// The records of the agent API (version 1), the managed configuration and their JSON forms.
// The same forms are stored in the spool and, for AgentConfig, in config.json, so a change
// here changes what is on disk: keys, their order and when they are left out are fixed.
//
// Write with ToJson(record) (compact) or ToJson(record, 2) (indented); read with
// ParseJson<Record>(text) or ReadJson(text, record) (see json_codec.h for the rules).
// A default-constructed record is the zero value a reader starts from; times that were
// never set are std::nullopt. Every member has an initializer, so designated initializers
// may leave any of them out without a -Wmissing-field-initializers warning.
#pragma once

#include "base/time.h"
#include "protocol/json_codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::protocol {

// The two keys every response carries at its top level (never as a nested object).
struct ResponseMeta {
  std::string request_id{};
  std::optional<Timestamp> server_time{};

  bool operator==(const ResponseMeta&) const = default;
};

// The host's network as last seen. Every member is left out when empty.
struct NetworkSummary {
  std::string interface_name{};
  std::string hardware_addr{};
  std::optional<StringList> addresses{};  // with prefix length, "192.0.2.7/24"
  std::string gateway{};
  std::optional<StringList> dns_resolvers{};
  std::string gateway_mac{};
  std::string gateway_vendor{};
  std::string gateway_model{};
  // The first router beyond the gateway, as path discovery last found it behind this
  // gateway; empty when not known.
  std::string isp_edge{};
  // The running agent's latest diagnosis ("none", "dns_local", ...); empty before the first.
  std::string diagnosis{};

  bool operator==(const NetworkSummary&) const = default;
};

struct HealthSummary {
  int64_t uptime_seconds = 0;
  uint64_t memory_bytes = 0;  // left out when 0
  int64_t num_goroutine = 0;  // live concurrent tasks; left out when 0
  int64_t spool_checks = 0;
  int64_t spool_events = 0;
  std::optional<double> temperature{};  // left out when absent; the agent never sets it

  bool operator==(const HealthSummary&) const = default;
};

struct HeartbeatRequest {
  std::string version{};
  std::string platform{};
  std::string architecture{};
  std::string hardware_model{};  // left out when empty
  std::string boot_id{};         // left out when empty
  std::string run_id{};
  int64_t config_revision = 0;
  NetworkSummary network{};
  HealthSummary health{};

  bool operator==(const HeartbeatRequest&) const = default;
};

struct HeartbeatResponse {
  ResponseMeta meta{};
  std::string claim_status{};
  std::string site_id{};  // left out when empty
  int64_t desired_config_revision = 0;
  std::string desired_version{};  // left out when empty
  int64_t poll_interval_seconds = 0;

  // Only the exact word counts; anything else, "Claimed" included, is not claimed.
  bool Claimed() const { return claim_status == "claimed"; }

  bool operator==(const HeartbeatResponse&) const = default;
};

// One check result, as uploaded and as stored in the spool.
struct CheckRecord {
  std::string check_type{};
  std::string target{};
  std::string status{};
  double latency_ms = 0;         // left out when 0
  std::string error_category{};  // left out when empty
  std::optional<Timestamp> occurred_at{};
  std::optional<StringMap> detail{};  // left out when empty; an error text stands under "error"

  bool operator==(const CheckRecord&) const = default;
};

// One agent event, as uploaded and as stored in the spool.
struct EventRecord {
  std::string event_type{};
  std::string severity{};  // left out when empty
  std::optional<Timestamp> occurred_at{};
  std::optional<StringMap> metadata{};  // left out when empty

  bool operator==(const EventRecord&) const = default;
};

// One uploaded batch. `records` is written as [] when present but empty, null when absent.
struct ChecksRequest {
  std::string batch_id{};
  std::optional<std::vector<CheckRecord>> records{};

  bool operator==(const ChecksRequest&) const = default;
};

struct EventsRequest {
  std::string batch_id{};
  std::optional<std::vector<EventRecord>> records{};

  bool operator==(const EventsRequest&) const = default;
};

struct IngestResponse {
  ResponseMeta meta{};
  int64_t accepted = 0;
  bool duplicate = false;

  bool operator==(const IngestResponse&) const = default;
};

inline constexpr size_t kMaxPublicTargets = 32;

// The managed configuration. A default-constructed one is the zero value (what a reader
// starts from); DefaultAgentConfig() holds the defaults.
struct AgentConfig {
  int64_t revision = 0;
  std::string site_id{};            // left out when empty; stored only
  std::string network_interface{};  // stored only (JSON key "interface")
  int64_t gateway_interval_seconds = 0;
  int64_t internet_interval_seconds = 0;
  int64_t dns_interval_seconds = 0;
  int64_t http_interval_seconds = 0;
  std::optional<StringList> public_targets{};  // empty or absent keeps the built-in targets
  std::string update_channel{};                // stored only
  std::string log_level{};                     // stored only
  // Echoes a second of the line-quality trains, from 0.2 to 5, or 0 for none; absent (and
  // then left out) keeps the built-in rate.
  std::optional<double> quality_rate_per_second{};
  // A line-quality window is degraded at this loss in percent or more (above 0, at most
  // 100), or at this jitter in milliseconds or more (0.1 to 10000); absent (and then left
  // out) keeps the built-in 2% and 30 ms.
  std::optional<double> quality_loss_threshold_pct{};
  std::optional<double> quality_jitter_threshold_ms{};

  // Every interval lies within 1 to 3600 seconds, there are at most kMaxPublicTargets
  // public targets, a quality rate is 0 or within 0.2 to 5 and the quality thresholds lie
  // within their ranges: one bad configuration must not make every agent probe a thousand
  // addresses. Nothing else is examined.
  bool Valid() const;

  bool operator==(const AgentConfig&) const = default;
};

AgentConfig DefaultAgentConfig();

struct ConfigResponse {
  ResponseMeta meta{};
  AgentConfig config{};

  bool operator==(const ConfigResponse&) const = default;
};

// The body of any reply whose status is not 200.
struct ErrorResponse {
  ResponseMeta meta{};
  std::string code{};
  std::string message{};

  bool operator==(const ErrorResponse&) const = default;
};

void DescribeFields(FieldWriter& v, const ResponseMeta& r);
void DescribeFields(FieldReader& v, ResponseMeta& r);
void DescribeFields(FieldWriter& v, const NetworkSummary& r);
void DescribeFields(FieldReader& v, NetworkSummary& r);
void DescribeFields(FieldWriter& v, const HealthSummary& r);
void DescribeFields(FieldReader& v, HealthSummary& r);
void DescribeFields(FieldWriter& v, const HeartbeatRequest& r);
void DescribeFields(FieldReader& v, HeartbeatRequest& r);
void DescribeFields(FieldWriter& v, const HeartbeatResponse& r);
void DescribeFields(FieldReader& v, HeartbeatResponse& r);
void DescribeFields(FieldWriter& v, const CheckRecord& r);
void DescribeFields(FieldReader& v, CheckRecord& r);
void DescribeFields(FieldWriter& v, const EventRecord& r);
void DescribeFields(FieldReader& v, EventRecord& r);
void DescribeFields(FieldWriter& v, const ChecksRequest& r);
void DescribeFields(FieldReader& v, ChecksRequest& r);
void DescribeFields(FieldWriter& v, const EventsRequest& r);
void DescribeFields(FieldReader& v, EventsRequest& r);
void DescribeFields(FieldWriter& v, const IngestResponse& r);
void DescribeFields(FieldReader& v, IngestResponse& r);
void DescribeFields(FieldWriter& v, const AgentConfig& r);
void DescribeFields(FieldReader& v, AgentConfig& r);
void DescribeFields(FieldWriter& v, const ConfigResponse& r);
void DescribeFields(FieldReader& v, ConfigResponse& r);
void DescribeFields(FieldWriter& v, const ErrorResponse& r);
void DescribeFields(FieldReader& v, ErrorResponse& r);

}  // namespace corvane::protocol
