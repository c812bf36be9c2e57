// Putting a managed configuration into force: the check intervals and a new runner at
// once, the stored copy afterwards.
#include "app/internal/agent.h"

#include "config/local.h"

namespace corvane::app {

std::shared_ptr<const checks::Runner> agentState::newRunner(
    const protocol::AgentConfig& cfg) const {
  checks::Config checks_cfg = opts.seams.check_defaults.value_or(checks::DefaultConfig());
  if (cfg.public_targets && !cfg.public_targets->empty()) {
    checks_cfg = checks::ApplyPublicTargets(std::move(checks_cfg), *cfg.public_targets);
  }
  if (opts.seams.check_facilities) {
    return checks::NewRunner(std::move(checks_cfg), inspector, *opts.seams.check_facilities);
  }
  return checks::NewRunner(std::move(checks_cfg), inspector);
}

void agentState::applyManaged(const protocol::AgentConfig& cfg, bool persist) {
  gateway_secs.store(cfg.gateway_interval_seconds);
  internet_secs.store(cfg.internet_interval_seconds);
  dns_secs.store(cfg.dns_interval_seconds);
  https_secs.store(cfg.http_interval_seconds);
  runner.store(newRunner(cfg));

  config::Local copy;
  {
    std::lock_guard<std::mutex> lock(mu);
    local.managed = cfg;
    copy = local;
  }
  if (!persist) return;
  if (auto saved = config::SaveLocal(opts.data_dir.Path(), copy); !saved) {
    log.Error().Err(saved.error()).Msg("persist managed config");
  }
}

int64_t agentState::currentRevision() {
  std::lock_guard<std::mutex> lock(mu);
  return local.managed.revision;
}

}  // namespace corvane::app
