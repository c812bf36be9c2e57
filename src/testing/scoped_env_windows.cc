#include "base/utf8.h"
#include "testing/scoped_env.h"

#include <stdlib.h>
#include <time.h>

namespace corvane::testing {
namespace {

std::wstring wide(std::string_view s) {
  std::u16string u = Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

}  // namespace

// Through the wide C runtime call, which also sets the process's environment block (what
// GetEnv reads), with values in UTF-8 as on every other platform.
void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable on Windows, which is what "unset" means here.
  _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

void ResetTimeZone() { _tzset(); }

}  // namespace corvane::testing
