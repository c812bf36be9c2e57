/*
 * Pins the exact JSON text of the records, the limits of AgentConfig::Valid() and how responses
 * are read. The tests are mostly tables: a row holds an input and the expected outcome, and a loop
 * checks it under a trace or message that identifies the row. For writing, the helper Case() does
 * the work while the table is being built, turning a record into text and back, and the loop only
 * judges the stored results. As the same text is kept on disk, an expected string that has to
 * change means that stored data changes too.
 */
#include "protocol/records.h"

#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace corvane::protocol {
namespace {

using ::corvane::testing::FailsWithText;
using ::corvane::testing::Succeeds;

const Timestamp kNoon = Timestamp::FromUnix(1765800000, 0);  // 2025-12-15T12:00:00Z
// The second argument is in nanoseconds: 120000000 is 0.12 s, written as "12:00:00.12Z" without
// trailing zeros. kNoon, on the whole second, is written without a fraction.
const Timestamp kNoonAnd120ms = Timestamp::FromUnix(1765800000, 120000000);

// The outcome of one write, free of the record's type, so that rows for different records fit in
// one array. `json` keeps a write error for the loop to report.
struct WriteCase {
  std::string name;
  Expected<std::string> json;
  std::string want;
  bool round_trips;
};

// Writes `value`, and checks that the text reads back to an equal record.
template <typename T>
WriteCase Case(std::string name, const T& value, std::string want) {
  // No ASSERT_ macro can stand here, because GoogleTest allows those only in functions returning
  // void. A failed write leaves round_trips false and travels on in `json`.
  Expected<std::string> json = ToJson(value);
  bool round_trips = false;
  if (json) {
    Expected<T> back = ParseJson<T>(*json);
    // A parse error counts as a failed round trip and is not dereferenced. The comparison covers
    // all members, so one whose key was left out must come back as its initial value.
    round_trips = back && *back == value;
  }
  // `json` is moved only now, after the parse above has used its text.
  return {std::move(name), std::move(json), std::move(want), round_trips};
}

TEST(RecordsTest, WritesExactJsonAndReadsItBack) {
  // Latency, error category and detail keep their initial values, and none of the three keys
  // appears in the expected text.
  CheckRecord check_min{
      .check_type = "gateway", .target = "192.0.2.1", .status = "ok", .occurred_at = kNoon};
  // "phase" is given before "error" but expected after it: map entries are written in key order,
  // not in the order given here.
  CheckRecord check_full{.check_type = "https",
                         .target = "https://example.test/",
                         .status = "failed",
                         .latency_ms = 1.5,
                         .error_category = "timeout",
                         .occurred_at = kNoonAnd120ms,
                         .detail = StringMap{{"phase", "tls"}, {"error", "boom"}}};
  EventRecord event_min{.event_type = "agent_started", .occurred_at = kNoon};
  // The empty value of "gateway" must survive. Leaving out empties applies to the metadata member
  // as a whole, not to the entries inside it.
  EventRecord event_full{
      .event_type = "internet_lost",
      .severity = "critical",
      .occurred_at = kNoon,
      .metadata = StringMap{{"quorum_supported", "3"}, {"quorum_ok", "0"}, {"gateway", ""}}};

  // No network member is set, yet the text must hold "network":{}, because that key is always
  // written.
  HeartbeatRequest hb_empty{.version = "0.1.0-dev",
                            .platform = "windows",
                            .architecture = "amd64",
                            .run_id = "r1",
                            .config_revision = 4,
                            .health = {.uptime_seconds = 12}};
  // Starts from the small heartbeat, so version, platform, architecture, run id and revision carry
  // over. The assignments to network and health below replace those structs whole: the uptime
  // becomes 3600, and nothing of the earlier 12 remains.
  HeartbeatRequest hb_full = hb_empty;
  hb_full.hardware_model = "box";
  hb_full.boot_id = "b";
  hb_full.network = {.interface_name = "eth0",
                     .hardware_addr = "02:00:00:00:00:01",
                     .addresses = StringList{"192.0.2.7/24", "2001:db8::7/64"},
                     .gateway = "192.0.2.1",
                     .dns_resolvers = StringList{"192.0.2.53"},
                     .gateway_mac = "02:00:00:00:00:fe",
                     .gateway_vendor = "Vendor",
                     .gateway_model = "Model 1",
                     .isp_edge = "198.18.0.1",
                     .diagnosis = "none"};
  // The memory size is the largest uint64_t, 2^64 - 1. It fits neither an int64_t nor exactly a
  // double, so a codec passing it through either would change the digits. The temperature is
  // present with value 0 and must be written, unlike an absent one.
  hb_full.health = {.uptime_seconds = 3600,
                    .memory_bytes = 18446744073709551615u,
                    .num_goroutine = 9,
                    .spool_checks = 10,
                    .spool_events = 2,
                    .temperature = 0};

  AgentConfig config = DefaultAgentConfig();
  config.revision = 7;
  config.site_id = "site";
  config.public_targets = StringList{"1.1.1.1", "example.test"};
  // The three quality keys must follow log_level. A whole number held in a double is written
  // without a fraction: the loss threshold appears as 5, not 5.0.
  AgentConfig rated = DefaultAgentConfig();
  rated.quality_rate_per_second = 2.5;
  rated.quality_loss_threshold_pct = 5;
  rated.quality_jitter_threshold_ms = 12.5;

  // Each row is written and read back while this array is initialized. The batches "b2" and "b4"
  // form a pair: present but empty records give [], absent ones give null, and the round trip
  // shows that the reader keeps the two apart. The heartbeat response carries a poll interval of
  // -1, which passes through unchanged, as reading applies no range. In the last row the unset
  // time is written as year 1 and must read back as std::nullopt for the records to compare equal.
  const WriteCase kCases[] = {
      Case("default config", DefaultAgentConfig(),
           R"({"revision":0,"interface":"","gateway_interval_seconds":5,)"
           R"("internet_interval_seconds":10,"dns_interval_seconds":30,"http_interval_seconds":60,)"
           R"("public_targets":null,"update_channel":"stable","log_level":"info"})"),
      Case("config with site and targets", config,
           R"({"revision":7,"site_id":"site","interface":"","gateway_interval_seconds":5,)"
           R"("internet_interval_seconds":10,"dns_interval_seconds":30,"http_interval_seconds":60,)"
           R"("public_targets":["1.1.1.1","example.test"],"update_channel":"stable",)"
           R"("log_level":"info"})"),
      Case("config with quality settings", rated,
           R"({"revision":0,"interface":"","gateway_interval_seconds":5,)"
           R"("internet_interval_seconds":10,"dns_interval_seconds":30,"http_interval_seconds":60,)"
           R"("public_targets":null,"update_channel":"stable","log_level":"info",)"
           R"("quality_rate_per_second":2.5,"quality_loss_threshold_pct":5,)"
           R"("quality_jitter_threshold_ms":12.5})"),
      Case("check without latency, on the second", check_min,
           R"({"check_type":"gateway","target":"192.0.2.1","status":"ok",)"
           R"("occurred_at":"2025-12-15T12:00:00Z"})"),
      Case("check with everything", check_full,
           R"({"check_type":"https","target":"https://example.test/","status":"failed",)"
           R"("latency_ms":1.5,"error_category":"timeout","occurred_at":"2025-12-15T12:00:00.12Z",)"
           R"("detail":{"error":"boom","phase":"tls"}})"),
      Case("event without severity and metadata", event_min,
           R"({"event_type":"agent_started","occurred_at":"2025-12-15T12:00:00Z"})"),
      Case("event with metadata", event_full,
           R"({"event_type":"internet_lost","severity":"critical",)"
           R"("occurred_at":"2025-12-15T12:00:00Z",)"
           R"("metadata":{"gateway":"","quorum_ok":"0","quorum_supported":"3"}})"),
      Case("heartbeat with nothing known", hb_empty,
           R"({"version":"0.1.0-dev","platform":"windows","architecture":"amd64","run_id":"r1",)"
           R"("config_revision":4,"network":{},)"
           R"("health":{"uptime_seconds":12,"spool_checks":0,"spool_events":0}})"),
      Case("heartbeat with everything", hb_full,
           R"({"version":"0.1.0-dev","platform":"windows","architecture":"amd64",)"
           R"("hardware_model":"box","boot_id":"b","run_id":"r1","config_revision":4,)"
           R"("network":{"interface_name":"eth0","hardware_addr":"02:00:00:00:00:01",)"
           R"("addresses":["192.0.2.7/24","2001:db8::7/64"],"gateway":"192.0.2.1",)"
           R"("dns_resolvers":["192.0.2.53"],"gateway_mac":"02:00:00:00:00:fe",)"
           R"("gateway_vendor":"Vendor","gateway_model":"Model 1","isp_edge":"198.18.0.1",)"
           R"("diagnosis":"none"},)"
           R"("health":{"uptime_seconds":3600,"memory_bytes":18446744073709551615,)"
           R"("num_goroutine":9,"spool_checks":10,"spool_events":2,"temperature":0}})"),
      Case("heartbeat response",
           HeartbeatResponse{.meta = {"req", kNoon},
                             .claim_status = "claimed",
                             .site_id = "s",
                             .desired_config_revision = 3,
                             .desired_version = "0.2.0",
                             .poll_interval_seconds = -1},
           R"({"request_id":"req","server_time":"2025-12-15T12:00:00Z","claim_status":"claimed",)"
           R"("site_id":"s","desired_config_revision":3,"desired_version":"0.2.0",)"
           R"("poll_interval_seconds":-1})"),
      Case("checks batch", ChecksRequest{.batch_id = "b1", .records = {{check_min}}},
           R"({"batch_id":"b1","records":[{"check_type":"gateway","target":"192.0.2.1",)"
           R"("status":"ok","occurred_at":"2025-12-15T12:00:00Z"}]})"),
      Case("checks batch of unreadable records",
           ChecksRequest{.batch_id = "b2", .records = std::vector<CheckRecord>{}},
           R"({"batch_id":"b2","records":[]})"),
      Case("events batch", EventsRequest{.batch_id = "b3", .records = {{event_min}}},
           R"({"batch_id":"b3","records":[{"event_type":"agent_started",)"
           R"("occurred_at":"2025-12-15T12:00:00Z"}]})"),
      Case("events batch without records", EventsRequest{.batch_id = "b4"},
           R"({"batch_id":"b4","records":null})"),
      Case("ingest response", IngestResponse{.meta = {"r", kNoon}, .accepted = 500},
           R"({"request_id":"r","server_time":"2025-12-15T12:00:00Z","accepted":500,)"
           R"("duplicate":false})"),
      Case("config response", ConfigResponse{.meta = {"r", kNoonAnd120ms}, .config = config},
           R"({"request_id":"r","server_time":"2025-12-15T12:00:00.12Z","config":{"revision":7,)"
           R"("site_id":"site","interface":"","gateway_interval_seconds":5,)"
           R"("internet_interval_seconds":10,"dns_interval_seconds":30,"http_interval_seconds":60,)"
           R"("public_targets":["1.1.1.1","example.test"],"update_channel":"stable",)"
           R"("log_level":"info"}})"),
      Case("error response with unset time", ErrorResponse{.code = "bad", .message = "no"},
           R"({"request_id":"","server_time":"0001-01-01T00:00:00Z","code":"bad","message":"no"})"),
  };
  for (const WriteCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // This must come before the dereference below. It ends the whole test, so rows after a failed
    // write are not checked.
    ASSERT_THAT(c.json, Succeeds());
    EXPECT_EQ(*c.json, c.want);
    EXPECT_TRUE(c.round_trips);
  }
}

TEST(RecordsTest, AgentConfigValidity) {
  // Inside this test the name hides the function template Case above.
  struct Case {
    std::string_view name;
    // A pointer to member lets one loop set whichever integer field the row names.
    int64_t AgentConfig::*field;
    int64_t value;
    bool valid;
  };
  // The rows sit on both sides of the limits 1 and 3600. The last one shows that the revision is
  // not examined: even -1 is accepted.
  const Case kCases[] = {
      {"gateway 0", &AgentConfig::gateway_interval_seconds, 0, false},
      {"internet -5", &AgentConfig::internet_interval_seconds, -5, false},
      {"dns 3601", &AgentConfig::dns_interval_seconds, 3601, false},
      {"http 0", &AgentConfig::http_interval_seconds, 0, false},
      {"gateway 1", &AgentConfig::gateway_interval_seconds, 1, true},
      {"http 3600", &AgentConfig::http_interval_seconds, 3600, true},
      {"any revision", &AgentConfig::revision, -1, true},
  };
  // The rows below change one field of the defaults, so the defaults must be valid for a rejected
  // row to prove anything. The zero record fails because its intervals are 0.
  EXPECT_TRUE(DefaultAgentConfig().Valid());
  EXPECT_FALSE(AgentConfig{}.Valid());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps one row's bad value from deciding the next.
    AgentConfig config = DefaultAgentConfig();
    config.*c.field = c.value;
    EXPECT_EQ(config.Valid(), c.valid);
  }
  AgentConfig targets = DefaultAgentConfig();
  // The list holds 32 copies of one address. Repeats are accepted but counted one by one, so a
  // single further entry makes 33 and is refused.
  targets.public_targets = StringList(kMaxPublicTargets, "192.0.2.1");
  EXPECT_TRUE(targets.Valid());
  targets.public_targets->push_back("192.0.2.2");
  EXPECT_FALSE(targets.Valid());

  // Besides the ends 0.2 and 5, the rows cover the separate value 0, its near miss 0.19 and NaN,
  // which must not slip through as neither too low nor too high.
  const std::pair<double, bool> kRates[] = {{0, true},   {0.2, true},          {5, true},
                                            {1.5, true}, {0.19, false},        {5.01, false},
                                            {-1, false}, {std::nan(""), false}};
  for (const auto& [rate, valid] : kRates) {
    AgentConfig config = DefaultAgentConfig();
    // The assignment makes the optional present, so the row with 0 tests a set rate of 0 and not
    // an absent one.
    config.quality_rate_per_second = rate;
    EXPECT_EQ(config.Valid(), valid) << "quality rate " << rate;
  }
  // The lower end is excluded and the upper one included: 0 fails where 0.1 passes, and 100 passes
  // where 100.5 fails.
  const std::pair<double, bool> kLoss[] = {{0.1, true},   {2, true},    {100, true},
                                           {0, false},    {-1, false},  {100.5, false},
                                           {std::nan(""), false}};
  for (const auto& [pct, valid] : kLoss) {
    AgentConfig config = DefaultAgentConfig();
    config.quality_loss_threshold_pct = pct;
    EXPECT_EQ(config.Valid(), valid) << "loss threshold " << pct;
  }
  // Here the lower end is included, so 0.1 passes and 0.05 fails. The upper end, 10000, is
  // included as well.
  const std::pair<double, bool> kJitter[] = {{0.1, true},   {30, true},       {10000, true},
                                             {0.05, false}, {10001, false},   {-30, false},
                                             {std::nan(""), false}};
  for (const auto& [ms, valid] : kJitter) {
    AgentConfig config = DefaultAgentConfig();
    config.quality_jitter_threshold_ms = ms;
    EXPECT_EQ(config.Valid(), valid) << "jitter threshold " << ms;
  }
}

TEST(RecordsTest, ReadsResponses) {
  struct Case {
    std::string_view json;
    bool claimed;
    std::optional<Timestamp> server_time;
  };
  // Keys that are not there leave the zero value, so {} is a readable response that is not
  // claimed. A null time reads as unset. The last row gives 13:00 at an offset of one hour, which
  // must equal 12:00 UTC: times compare as instants, not as text.
  const Case kCases[] = {
      {R"({})", false, std::nullopt},
      {R"({"claim_status":"claimed","server_time":null})", true, std::nullopt},
      {R"({"claim_status":"Claimed"})", false, std::nullopt},
      {R"({"claim_status":"unclaimed","server_time":"2025-12-15T13:00:00+01:00"})", false, kNoon},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Expected<HeartbeatResponse> r = ParseJson<HeartbeatResponse>(c.json);
    // Ends the test on a parse error, before r is dereferenced.
    ASSERT_THAT(r, Succeeds());
    EXPECT_EQ(r->Claimed(), c.claimed);
    EXPECT_EQ(r->meta.server_time, c.server_time);
  }

  // An empty string is not taken for an unset time, although null is. The error names the plain
  // key, without "meta", as the two shared keys are inlined.
  EXPECT_THAT(ParseJson<IngestResponse>(R"({"accepted":1,"server_time":""})"),
              FailsWithText(R"(json: field "server_time": parse time "": not RFC 3339)"));
  EXPECT_THAT(ParseJson<ErrorResponse>(R"({"server_time":"yesterday","code":"x"})"),
              FailsWithText(R"(json: field "server_time": parse time "yesterday": not RFC 3339)"));
  // A fraction is refused and not cut to 1, and the message repeats the number.
  EXPECT_THAT(ParseJson<IngestResponse>(R"({"accepted":1.5})"),
              FailsWithText(R"(json: field "accepted": 1.5 is not an int64)"));

  // A configuration arrives as a fresh record: what the service leaves out is zero, and so
  // the configuration is not valid.
  Expected<ConfigResponse> partial =
      ParseJson<ConfigResponse>(R"({"request_id":"q","config":{"revision":9}})");
  ASSERT_THAT(partial, Succeeds());
  // The id sits at the top level of the text but arrives in `meta`, while the revision comes from
  // the nested "config" object.
  EXPECT_EQ(partial->meta.request_id, "q");
  EXPECT_EQ(partial->config.revision, 9);
  EXPECT_FALSE(partial->config.Valid());
}

TEST(RecordsTest, IndentedAgentConfig) {
  Expected<std::string> json = ToJson(DefaultAgentConfig(), 2);
  ASSERT_THAT(json, Succeeds());
  // Keys, order and omissions match the compact form: site_id and the quality keys are gone, and
  // the targets are null. Indenting adds a line break and two spaces before each key, and a space
  // after each colon. The text ends at the closing brace, without a newline.
  EXPECT_EQ(*json,
            "{\n"
            "  \"revision\": 0,\n"
            "  \"interface\": \"\",\n"
            "  \"gateway_interval_seconds\": 5,\n"
            "  \"internet_interval_seconds\": 10,\n"
            "  \"dns_interval_seconds\": 30,\n"
            "  \"http_interval_seconds\": 60,\n"
            "  \"public_targets\": null,\n"
            "  \"update_channel\": \"stable\",\n"
            "  \"log_level\": \"info\"\n"
            "}");
}

}  // namespace
}  // namespace corvane::protocol
