// The managed configuration in force: the check loops' intervals and the runner made for
// its public targets change together, at once; the stored copy in config.json follows.
// Read by every check loop, changed by the heartbeat.
#pragma once

#include "app/line_quality.h"
#include "base/log.h"
#include "base/mutex.h"
#include "checks/checks.h"
#include "config/local.h"
#include "platform/network_inspector.h"
#include "protocol/records.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace corvane::app {

// The quality sampler's settings in force.
struct QualitySettings {
  // Echoes a second to each target; 0 for none.
  double rate_per_second = 1;
  LineThresholds thresholds{};

  bool operator==(const QualitySettings&) const = default;
};

// The settings of a configuration: its keys where present, the built-in values elsewhere.
QualitySettings QualitySettingsOf(const protocol::AgentConfig& cfg);

class ManagedConfig {
 public:
  // Seconds between the steps of each check loop, as configured; zero or less lets the loop
  // choose. A loop reads its value afresh before every wait.
  struct Intervals {
    std::atomic<int64_t> gateway{0};
    std::atomic<int64_t> internet{0};
    std::atomic<int64_t> dns{0};
    std::atomic<int64_t> https{0};
  };

  // Puts `local.managed` in force without storing it. Runners check with `check_defaults`,
  // their ping and TCP targets replaced by a configuration's public targets, through
  // `inspector` and `facilities`. config.json is written into `data_dir`.
  ManagedConfig(std::string data_dir, config::Local local, checks::Config check_defaults,
                std::shared_ptr<const platform::NetworkInspector> inspector,
                checks::Facilities facilities, Logger log);

  // Puts `cfg` in force; with `persist`, stores it too. A copy that cannot be stored is
  // logged and leaves `cfg` in force.
  void apply(const protocol::AgentConfig& cfg, bool persist) EXCLUDES(mu_);
  // The revision in force.
  int64_t revision() const EXCLUDES(mu_);
  std::shared_ptr<const checks::Runner> runner() const { return runner_.load(); }
  const Intervals& intervals() const { return intervals_; }
  QualitySettings quality() const EXCLUDES(mu_);

 private:
  // A runner for `cfg`'s public targets.
  std::shared_ptr<const checks::Runner> newRunner(const protocol::AgentConfig& cfg) const;

  const std::string data_dir_;
  const checks::Config check_defaults_;
  const std::shared_ptr<const platform::NetworkInspector> inspector_;
  const checks::Facilities facilities_;
  const Logger log_;
  Intervals intervals_;
  std::atomic<std::shared_ptr<const checks::Runner>> runner_;
  mutable Mutex mu_;
  config::Local local_ GUARDED_BY(mu_);
};


}  // namespace corvane::app
