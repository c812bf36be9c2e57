// The four check loops: the gateway, the internet (judged by the quorum, whose changes
// become events), DNS and the detailed HTTPS check. Each runs its step at once, then waits
// its interval, read from the configuration in force before every wait (so a new
// configuration applies from the next wait), measured from the end of one step to the start
// of the next.
#pragma once

#include "app/diagnostician.h"
#include "app/internal/task_group.h"
#include "app/line_quality.h"
#include "app/managed.h"
#include "app/recorder.h"
#include "base/log.h"
#include "base/token.h"
#include "checks/checks.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace corvane::app {

// One step of a check loop: true to go on, false to end the loop for good.
using Step = std::function<bool(const Token&)>;

// A loop of `step`, waiting `secs` seconds between steps (30 when zero or less).
TaskBody checkLoop(Step step, const std::atomic<int64_t>& secs);

class CheckLoops {
 public:
  // Every step's results go to `diagnostician` besides the recorder; with `line`, the gateway
  // and ICMP results carry the figures of their target's last closed quality window.
  CheckLoops(const ManagedConfig& managed, Recorder& recorder, Diagnostician& diagnostician,
             Logger log, LineQuality* line = nullptr);

  // Starts the four loops.
  void start(const Spawn& spawn);

  // The loops' steps. A step that the agent's stop cut short records nothing.
  bool gatewayStep(const Token& token);
  bool internetStep(const Token& token);
  bool dnsStep(const Token& token);
  bool httpsStep(const Token& token);
  // Judges the internet results of one step (begun at `started`) by the quorum and turns a
  // change into an "internet_lost" event, with the diagnosis of the loss and the last
  // address on the path that answered, or an "internet_restored" event, with how long the
  // outage lasted.
  void noteReachability(const Token& token, const std::vector<checks::Result>& results,
                        MonoTime started);
  // The same for a step that began just now.
  void noteReachability(const Token& token, const std::vector<checks::Result>& results);

 private:
  const ManagedConfig& managed_;
  Recorder& recorder_;
  Diagnostician& diagnostician_;
  const Logger log_;
  LineQuality* const line_;
  // The internet loop's last judgement; only that loop reads and writes it.
  std::atomic<bool> internet_up_{true};
  // When the last "internet_lost" was recorded; only the internet loop reads and writes it.
  std::optional<MonoTime> lost_at_;
};

}  // namespace corvane::app
