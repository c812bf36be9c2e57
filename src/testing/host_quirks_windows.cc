#include "testing/host_quirks.h"

#include <windows.h>

namespace corvane::testing {

// Wine's ntdll exports its own version function; Windows' does not.
bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace corvane::testing
