// Sets (or unsets) an environment variable for the life of a test scope and restores the
// previous state afterwards.
#pragma once

#include <optional>
#include <string>

namespace corvane::testing {

class ScopedEnv {
 public:
  // `value` absent unsets the variable.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Platform primitives behind ScopedEnv; also for tests that change the zone (TZ).
void SetEnv(const std::string& name, const std::optional<std::string>& value);
// Re-reads TZ after it changed.
void ResetTimeZone();

}  // namespace corvane::testing
