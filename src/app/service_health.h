// What the agent's service said lately: whether the last heartbeat and the last upload got
// through, and when each was begun. The heartbeat and the uploader note their outcomes; the
// diagnosis asks whether the service is out of reach.
#pragma once

#include "base/mutex.h"
#include "base/time.h"

#include <optional>

namespace corvane::app {

class ServiceHealth {
 public:
  // The outcome of a heartbeat, or of an upload, begun at `started`.
  void noteHeartbeat(bool ok, MonoTime started) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    heartbeat_ = Outcome{.ok = ok, .started = started};
  }
  void noteUpload(bool ok, MonoTime started) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    upload_ = Outcome{.ok = ok, .started = started};
  }

  // False when the last heartbeat and the last upload both failed, both begun after
  // `since`; true when either got through; nothing otherwise. A service not asked yet is not
  // out of reach, and neither is one whose failures began while something else (an outage,
  // a DNS fault) explains them.
  std::optional<bool> ok(MonoTime since) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if ((heartbeat_ && heartbeat_->ok) || (upload_ && upload_->ok)) return true;
    if (heartbeat_ && upload_ && heartbeat_->started > since && upload_->started > since) {
      return false;
    }
    return std::nullopt;
  }

 private:
  struct Outcome {
    bool ok = false;
    MonoTime started{};
  };
  mutable Mutex mu_;
  std::optional<Outcome> heartbeat_ GUARDED_BY(mu_);
  std::optional<Outcome> upload_ GUARDED_BY(mu_);
};

}  // namespace corvane::app
