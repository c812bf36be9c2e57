// The running agent as one object that owns every part of it. Create does the start-up
// steps that may still fail and builds each component from what it needs; Start starts
// their tasks; Stop ends them. Run and the tests make an agent the same way.
//
// The components, each with one owner and a file of its own:
//   Recorder         recorder.h          results and events into the spool, then the log
//   ManagedConfig    managed.h           the configuration in force: intervals, runner, copy
//   ServiceHealth    service_health.h    whether the last heartbeat and upload got through
//   Diagnostician    diagnostician.h     where the fault lies; the path and the ISP's edge;
//                                        the degradation events
//   CheckLoops       check_loops.h       the four check loops and the reachability events
//   LineQuality      line_quality.h      the closed quality windows: the line events and
//                                        the gateway and ICMP checks' quality detail
//   QualitySampler   quality_sampler.h   a steady trickle of echoes to the gateway and the
//                                        first public ping target, in windows of a minute
//   GatewayIdentity  gateway_identity.h  who made the gateway, one identification at a time
//   Heartbeat        heartbeat.h         health and network out; claim, poll interval and
//                                        configuration back (network_summary.h)
//   Uploader         upload.h            spool to service in batches
//   Pruner           prune.h             records older than a day leave the spool
// A new component is a member below, built in the constructor from what it needs and
// started in Start.
#pragma once

#include "app/check_loops.h"
#include "app/diagnostician.h"
#include "app/gateway_identity.h"
#include "app/heartbeat.h"
#include "app/internal/task_group.h"
#include "app/internal/upload_kick.h"
#include "app/line_quality.h"
#include "app/managed.h"
#include "app/prune.h"
#include "app/quality_sampler.h"
#include "app/recorder.h"
#include "app/service_health.h"
#include "app/run.h"
#include "app/upload.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/token.h"
#include "config/local.h"
#include "spool/spool.h"
#include "telemetry/client.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::app {

class Agent {
 public:
  // The data directory checked, the serial made or read, config.json read, the server URL
  // chosen (and stored when new), the spool opened: nothing of the agent runs when one of
  // these fails. The agent's tasks will run on `token`'s clock and end with it.
  [[nodiscard]] static Expected<std::unique_ptr<Agent>> Create(const Token& token, Options options);
  // Stops the agent if Stop has not.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Announces the start (log, banner, network snapshot, "agent_started") and starts every
  // component's tasks.
  void Start();
  // Ends every task and waits for it, then closes the spool. Logs "shutting down" and
  // "agent stopped"; only the first call does anything.
  void Stop();

  const std::string& serial() const { return serial_; }
  const std::string& runID() const { return run_id_; }

  spool::Spool& spool() { return *spool_; }
  Recorder& recorder() { return recorder_; }
  ManagedConfig& managed() { return managed_; }
  CheckLoops& checkLoops() { return check_loops_; }
  LineQuality& lineQuality() { return line_quality_; }
  QualitySampler& qualitySampler() { return quality_sampler_; }
  Diagnostician& diagnostician() { return diagnostician_; }
  ServiceHealth& serviceHealth() { return service_health_; }
  GatewayIdentity& gatewayIdentity() { return gateway_; }
  // Null in local-only mode, as is the uploader.
  Heartbeat* heartbeat() { return heartbeat_.get(); }
  Uploader* uploader() { return uploader_.get(); }
  Pruner& pruner() { return pruner_; }
  UploadKick& uploadKick() { return upload_kick_; }
  // The token every task of the agent runs on; Stop ends it.
  Token token() const { return stop_.token(); }
  // The agent's tasks, and the threads of gateway identifications, kept apart since they
  // are not counted as tasks.
  TaskGroup& tasks() { return tasks_; }
  TaskGroup& identifications() { return identifications_; }

 private:
  // What the start-up steps produced.
  struct Prepared {
    std::string serial;
    config::Local local;
    std::unique_ptr<const telemetry::Client> client;  // null in local-only mode
    std::string live_url;
    std::unique_ptr<spool::Spool> spool;
  };
  [[nodiscard]] static Expected<Prepared> prepare(const Options& options, const Logger& log,
                                                  const Clock& clock);

  Agent(const Token& token, Options options, Prepared prepared);
  void spawn(TaskBody body);

  // Declared in the order they are built; the task groups are joined (Stop, or the
  // destructor) before anything their tasks use goes away.
  const Options opts_;
  const Logger log_;
  CancelSource stop_;
  const std::string serial_;
  const std::string run_id_;
  const MonoTime started_;
  const std::string server_url_;  // empty in local-only mode
  const std::string live_url_;
  const int64_t start_revision_;
  std::ostream& banner_;
  const std::unique_ptr<spool::Spool> spool_;
  const std::unique_ptr<const telemetry::Client> client_;
  const std::shared_ptr<const platform::NetworkInspector> inspector_;
  TaskGroup tasks_;
  TaskGroup identifications_;
  UploadKick upload_kick_;
  Recorder recorder_;
  ManagedConfig managed_;
  GatewayIdentity gateway_;
  LineQuality line_quality_;
  QualitySampler quality_sampler_;
  ServiceHealth service_health_;
  Diagnostician diagnostician_;
  CheckLoops check_loops_;
  const std::unique_ptr<Heartbeat> heartbeat_;
  const std::unique_ptr<Uploader> uploader_;
  Pruner pruner_;
  bool stopped_ = false;
};

// 16 lower-case hex digits from the secure random source; "unknown" when it fails.
std::string newRunID();
// The server URL without its trailing "/", then "/a/" and the serial.
std::string agentURL(std::string_view server_url, std::string_view serial);
std::string buildLiveBanner(std::string_view live_url);

}  // namespace corvane::app
