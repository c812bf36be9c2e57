// UTF-8 to and from the wide strings of the Windows API.
#pragma once

#include "base/utf8.h"

#include <string>
#include <string_view>

namespace corvane::internal {

inline std::wstring widen(std::string_view s) {
  std::u16string wide = Utf8ToUtf16(s);
  return std::wstring(wide.begin(), wide.end());
}

inline std::string narrow(std::wstring_view s) {
  return Utf16ToUtf8(std::u16string(s.begin(), s.end()));
}

}  // namespace corvane::internal
