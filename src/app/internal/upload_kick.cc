#include "app/internal/upload_kick.h"

#include <utility>

namespace corvane::app {

void UploadKick::Kick() {
  {
    MutexLock lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool UploadKick::Wait(const Token& token, MonoTime until) {
  MutexLock lock(mu_);
  // A request already pending is taken without a wait, so that a fake clock counts only
  // the waits that really sleep.
  if (std::exchange(pending_, false)) return true;
  token.WaitUntil(lock.Native(), cv_, until, [&] {
    mu_.AssertHeld();
    return pending_;
  });
  return std::exchange(pending_, false);
}

bool UploadKick::Pending() const {
  MutexLock lock(mu_);
  return pending_;
}

}  // namespace corvane::app
