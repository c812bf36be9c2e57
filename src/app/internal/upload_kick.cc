#include "app/internal/upload_kick.h"

namespace corvane::app {

void UploadKick::Kick() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool UploadKick::Wait(const Token& token, MonoTime until) {
  std::unique_lock<std::mutex> lock(mu_);
  token.WaitUntil(lock, cv_, until, [&] { return pending_; });
  return std::exchange(pending_, false);
}

bool UploadKick::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

}  // namespace corvane::app
