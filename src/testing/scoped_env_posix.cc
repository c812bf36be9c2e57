/*
 * Sets variables through the C library, replacing existing values; an empty value stays set,
 * unlike an absent one.
 */
#include "testing/scoped_env.h"

#include <stdlib.h>
#include <time.h>

namespace corvane::testing {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

void ResetTimeZone() { tzset(); }

}  // namespace corvane::testing
