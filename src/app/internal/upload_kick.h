// The upload task's wake-up: room for one pending request. Senders never block beyond a
// brief lock; a request made while one is pending is covered by it.
#pragma once

#include "base/time.h"
#include "base/token.h"

#include <condition_variable>
#include <mutex>

namespace corvane::app {

class UploadKick {
 public:
  void Kick();
  // Waits until a request is pending, `until` passes (on the token's clock) or the token
  // ends. Takes the pending request, if any, and reports whether there was one.
  bool Wait(const Token& token, MonoTime until);
  bool Pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

}  // namespace corvane::app
