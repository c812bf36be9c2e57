// What the agent's service said lately: whether the last heartbeat and the last upload got
// through. The heartbeat and the uploader note their outcomes; the diagnosis asks whether
// the service is out of reach.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace corvane::app {

class ServiceHealth {
 public:
  void noteHeartbeat(bool ok) { heartbeat_.store(ok ? kOK : kFailed); }
  void noteUpload(bool ok) { upload_.store(ok ? kOK : kFailed); }

  // False when the last heartbeat and the last upload both failed, true when either got
  // through, nothing while one of them was never tried: a service that has not been asked
  // yet is not out of reach.
  std::optional<bool> ok() const {
    const uint8_t hb = heartbeat_.load();
    const uint8_t up = upload_.load();
    if (hb == kOK || up == kOK) return true;
    if (hb == kFailed && up == kFailed) return false;
    return std::nullopt;
  }

 private:
  static constexpr uint8_t kUnknown = 0;
  static constexpr uint8_t kOK = 1;
  static constexpr uint8_t kFailed = 2;
  std::atomic<uint8_t> heartbeat_{kUnknown};
  std::atomic<uint8_t> upload_{kUnknown};
};

}  // namespace corvane::app
