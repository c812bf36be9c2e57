#include "testing/scoped_env.h"

#include <stdlib.h>
#include <time.h>

namespace corvane::testing {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable on Windows, which is what "unset" means here.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
}

void ResetTimeZone() { _tzset(); }

}  // namespace corvane::testing
