/*
 * Turns a managed configuration into what the running agent uses: loop intervals in atomics, a
 * check runner swapped in as a whole, and the stored settings behind a mutex. The constructor and
 * later changes go through the same apply step, which can also write the configuration to disk.
 */
#include "app/managed.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvane::app {

QualitySettings QualitySettingsOf(const protocol::AgentConfig& cfg) {
  QualitySettings q;
  if (cfg.quality_rate_per_second) q.rate_per_second = *cfg.quality_rate_per_second;
  if (cfg.quality_loss_threshold_pct) q.thresholds.loss_pct = *cfg.quality_loss_threshold_pct;
  // The key may hold a fraction of a millisecond, so it goes through a double: 2.5 ms becomes 2500
  // µs rather than 2 ms.
  if (cfg.quality_jitter_threshold_ms) {
    q.thresholds.jitter = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double, std::milli>(*cfg.quality_jitter_threshold_ms));
  }
  return q;
}

ManagedConfig::ManagedConfig(std::string data_dir, config::Local local,
                             checks::Config check_defaults,
                             std::shared_ptr<const platform::NetworkInspector> inspector,
                             checks::Facilities facilities, Logger log)
    : data_dir_(std::move(data_dir)),
      check_defaults_(std::move(check_defaults)),
      inspector_(std::move(inspector)),
      facilities_(std::move(facilities)),
      log_(std::move(log)),
      local_(local) {
  // Runs last because building the runner needs the members set above; until then `runner_` is
  // null.
  apply(local.managed, /*persist=*/false);
}

std::shared_ptr<const checks::Runner> ManagedConfig::newRunner(
    const protocol::AgentConfig& cfg) const {
  // Each runner starts from a copy of the defaults, so targets of an earlier configuration do not
  // linger. An absent or empty list keeps the default targets.
  checks::Config checks_cfg = check_defaults_;
  if (cfg.public_targets && !cfg.public_targets->empty()) {
    checks_cfg = checks::ApplyPublicTargets(std::move(checks_cfg), *cfg.public_targets);
  }
  return checks::NewRunner(std::move(checks_cfg), inspector_, facilities_);
}

QualitySettings ManagedConfig::quality() const {
  MutexLock lock(mu_);
  return QualitySettingsOf(local_.managed);
}

void ManagedConfig::apply(const protocol::AgentConfig& cfg, bool persist) {
  intervals_.gateway.store(cfg.gateway_interval_seconds);
  intervals_.internet.store(cfg.internet_interval_seconds);
  intervals_.dns.store(cfg.dns_interval_seconds);
  intervals_.https.store(cfg.http_interval_seconds);
  // A loop still holding the old runner keeps it alive through its shared pointer and can finish
  // its check with it.
  runner_.store(newRunner(cfg));

  config::Local copy;
  {
    MutexLock lock(mu_);
    local_.managed = cfg;
    // The copy lets the file be written after the lock is released, so readers do not wait for the
    // disk.
    copy = local_;
  }
  if (!persist) return;
  if (auto saved = config::SaveLocal(data_dir_, copy); !saved) {
    log_.Error().Err(saved.error()).Msg("persist managed config");
  }
}

int64_t ManagedConfig::revision() const {
  MutexLock lock(mu_);
  return local_.managed.revision;
}

}  // namespace corvane::app
