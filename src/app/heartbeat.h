// The heartbeat: the agent's health and network for the service, and the service's
// instructions back: the claim, the poll interval, and the configuration revision to run,
// fetched and put in force when it is newer than the one in force.
#pragma once

#include "app/diagnostician.h"
#include "app/gateway_identity.h"
#include "app/internal/task_group.h"
#include "app/managed.h"
#include "app/recorder.h"
#include "app/service_health.h"
#include "base/log.h"
#include "base/time.h"
#include "base/token.h"
#include "platform/network_inspector.h"
#include "spool/spool.h"
#include "telemetry/client.h"

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace corvane::app {

inline constexpr Duration kDefaultHeartbeatInterval = std::chrono::seconds(30);

class Heartbeat {
 public:
  // Who is beating, for every heartbeat: the run's identifier, when it started, and its
  // tasks, whose count stands for the agent's concurrency.
  struct Run {
    std::string id;
    MonoTime started{};
    const TaskGroup* tasks = nullptr;
  };

  // `fixed_interval`, when positive, is the wait between heartbeats whatever the service
  // asks; otherwise 30 s until the service names a poll interval. The claim notice goes to
  // `banner`. The network summary takes the ISP's edge and the diagnosis from
  // `diagnostician`; each heartbeat's outcome goes to `service`.
  Heartbeat(const telemetry::Client& client, const spool::Spool& spool, ManagedConfig& managed,
            Recorder& recorder, const platform::NetworkInspector& inspector,
            GatewayIdentity& gateway, const Diagnostician& diagnostician, ServiceHealth& service,
            Run run, std::ostream& banner, Duration fixed_interval, Logger log);

  // A heartbeat at once, then one per interval until the token ends.
  void loop(const Token& token);
  // One heartbeat; may change `interval`, the loop's wait.
  void once(const Token& token, Duration& interval);
  bool claimed() const { return claimed_.load(); }

 private:
  void fetchAndApplyConfig(const Token& token);

  const telemetry::Client& client_;
  const spool::Spool& spool_;
  ManagedConfig& managed_;
  Recorder& recorder_;
  const platform::NetworkInspector& inspector_;
  GatewayIdentity& gateway_;
  const Diagnostician& diagnostician_;
  ServiceHealth& service_;
  const Run run_;
  std::ostream& banner_;
  const Duration fixed_interval_;
  const Logger log_;
  std::atomic<bool> claimed_{false};
  // Whether a heartbeat ever found the agent unclaimed: only then is a claim news to the
  // person watching the console. Only the heartbeat task reads and writes it.
  bool saw_unclaimed_ = false;
};

// `n` as a JSON number: its decimal digits, with "-" when negative.
std::string jsonNumber(int64_t n);

}  // namespace corvane::app
