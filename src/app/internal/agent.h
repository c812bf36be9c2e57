// The shared state of a running agent and the operations of its tasks. Run builds one
// agentState, starts the tasks on it and waits; tests build one by hand to drive a single
// task or operation.
//
// Locks and shared state: `mu` guards `local` and the gateway identification fields and is
// held only to copy them, never across I/O or a log write. The intervals, the runner, the
// claim flags and `internet_up` are atomics; the spool and the upload kick lock themselves.
#pragma once

#include "app/internal/task_group.h"
#include "app/internal/upload_kick.h"
#include "app/run.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/time.h"
#include "base/token.h"
#include "checks/checks.h"
#include "config/local.h"
#include "protocol/records.h"
#include "spool/spool.h"
#include "telemetry/client.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::app {

// One step of a check loop: true to go on, false to end the loop for good.
using Step = std::function<bool(const Token&)>;
using TaskBody = std::function<void(const Token&)>;
// Starts a counted task on the agent's token.
using Spawn = std::function<void(TaskBody)>;

// Timings and sizes of the runtime.
inline constexpr Duration kDefaultCheckWait = std::chrono::seconds(30);
inline constexpr Duration kDefaultUploadInterval = std::chrono::seconds(10);
inline constexpr Duration kUploadBatchLimit = std::chrono::seconds(30);
inline constexpr int kBatchRecords = 500;
inline constexpr int kBatchesPerDrain = 20;
inline constexpr Duration kPrunePeriod = std::chrono::hours(1);
inline constexpr Duration kPruneAge = std::chrono::hours(24);
inline constexpr Duration kDefaultHeartbeatInterval = std::chrono::seconds(30);
inline constexpr Duration kHeartbeatLimit = std::chrono::seconds(15);
inline constexpr Duration kConfigFetchLimit = std::chrono::seconds(15);
inline constexpr Duration kGatewayProbeLimit = std::chrono::seconds(15);
// The service's poll interval is honoured up to a day; larger values would overflow a
// nanosecond count and mean nothing for a heartbeat.
inline constexpr int64_t kMaxPollIntervalSeconds = 24 * 3600;

// The agent's one state object keeps its established lower-case name, as the module-internal
// functions that take it do.
struct agentState {  // NOLINT(readability-identifier-naming)
  Options opts;
  Logger log = Logger::Discard();
  std::string serial;
  std::string run_id;
  MonoTime started{};
  std::unique_ptr<spool::Spool> spool;
  std::unique_ptr<const telemetry::Client> client;  // null in local-only mode
  std::shared_ptr<const platform::NetworkInspector> inspector;
  std::atomic<bool> claimed{false};
  std::atomic<std::shared_ptr<const checks::Runner>> runner;
  std::ostream* banner = nullptr;
  std::string live_url;
  std::atomic<bool> saw_unclaimed{false};
  std::atomic<int64_t> gateway_secs{0};
  std::atomic<int64_t> internet_secs{0};
  std::atomic<int64_t> dns_secs{0};
  std::atomic<int64_t> https_secs{0};

  std::mutex mu;
  config::Local local;              // guarded by mu
  std::optional<IpAddr> gw_probed;  // guarded by mu
  bool gw_probing = false;          // guarded by mu
  std::string gw_mac;               // guarded by mu
  std::string gw_vendor;            // guarded by mu
  std::string gw_model;             // guarded by mu

  UploadKick upload_kick;
  // The internet loop's last judgement; only that loop reads and writes it.
  std::atomic<bool> internet_up{true};
  // The token Run was given: gateway identifications derive their limit from it, so they
  // outlive the heartbeat that started them and end at shutdown.
  std::optional<Token> run_token;
  // Declared last, so they are joined before anything a task uses goes away. Gateway
  // identifications are not counted among the agent's tasks.
  TaskGroup probes;
  TaskGroup tasks;

  // --- check loops and recording
  void startCheckLoops(const Spawn& spawn);
  TaskBody checkLoop(Step step, const std::atomic<int64_t>& secs);
  bool gatewayStep(const Token& token);
  bool internetStep(const Token& token);
  // Judges the internet results of one step by the quorum and turns a change into an
  // "internet_lost" or "internet_restored" event.
  void noteReachability(const Token& token, const std::vector<checks::Result>& results);
  bool dnsStep(const Token& token);
  bool httpsStep(const Token& token);
  void recordResult(const checks::Result& result);
  void addEvent(const protocol::EventRecord& record);
  void kickUpload();

  // --- heartbeat and managed configuration
  void heartbeatLoop(const Token& token);
  // One heartbeat; may change `interval`, the loop's wait.
  void heartbeatOnce(const Token& token, Duration& interval);
  void fetchAndApplyConfig(const Token& token);
  void applyManaged(const protocol::AgentConfig& cfg, bool persist);
  int64_t currentRevision();
  // A runner for `cfg`'s public targets, on the agent's inspector and facilities.
  std::shared_ptr<const checks::Runner> newRunner(const protocol::AgentConfig& cfg) const;

  // --- network summary and gateway identification
  protocol::NetworkSummary networkSummary(const Token& token);
  // Starts identifying `gateway` in the background unless an identification runs or this
  // gateway was identified already.
  void maybeProbeGateway(const IpAddr& gateway);

  // --- upload and pruning
  void uploadLoop(const Token& token);
  // False when the drain ended on a failure or on the token.
  bool drainSpool(const Token& token);
  bool uploadBatch(const Token& token, const spool::Batch& batch,
                   const std::function<Expected<void>(const Token&)>& send);
  void pruneLoop(const Token& token);

  // The current time in UTC on the agent's clock.
  Timestamp now(const Token& token) const;
};

// 16 lower-case hex digits from the secure random source; "unknown" when it fails.
std::string newRunID();
// The server URL without its trailing "/", then "/a/" and the serial.
std::string agentURL(std::string_view server_url, std::string_view serial);
std::string buildLiveBanner(std::string_view live_url);

// `n` as a JSON number: its decimal digits, with "-" when negative.
std::string jsonNumber(int64_t n);

void logResult(const Logger& log, const checks::Result& result);
protocol::CheckRecord toCheckRecord(const checks::Result& result);

// "default route" and "dns resolvers" at start-up.
void logNetworkSnapshot(const Token& token, const Logger& log,
                        const platform::NetworkInspector& inspector);

}  // namespace corvane::app
