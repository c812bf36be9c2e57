#include "base/env.h"
#include "base/internal/wide_windows.h"

#include <windows.h>

namespace corvane {

// From the process's own environment block, which holds UTF-16; the C runtime's narrow
// copy has been through the ANSI code page already.
std::optional<std::string> GetEnv(std::string_view name) {
  std::wstring wide_name = internal::widen(name);
  std::wstring value(128, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                        static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return internal::narrow(value);
    }
    value.resize(n);  // too small: n is the size needed, terminator included
  }
}

}  // namespace corvane
