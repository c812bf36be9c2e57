// The upload task's wake-up: room for one pending request. Senders never block beyond a
// brief lock; a request made while one is pending is covered by it.
#pragma once

#include "base/mutex.h"
#include "base/time.h"
#include "base/token.h"

#include <condition_variable>

namespace corvane::app {

class UploadKick {
 public:
  void Kick() EXCLUDES(mu_);
  // Waits until a request is pending, `until` passes (on the token's clock) or the token
  // ends. Takes the pending request, if any, and reports whether there was one.
  bool Wait(const Token& token, MonoTime until) EXCLUDES(mu_);
  bool Pending() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::condition_variable cv_;
  bool pending_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane::app
