#include "base/internal/wide_windows.h"
#include "base/std_output.h"

#include <windows.h>

namespace corvane {
namespace {

HANDLE handle(StdStream stream) {
  return ::GetStdHandle(stream == StdStream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace

// Straight to the handle, past the C runtime, whose text mode would turn "\n" into "\r\n"
// and whose console output would read the bytes in the console's code page.
void WriteStd(StdStream stream, std::string_view text) {
  HANDLE h = handle(stream);
  if (!valid(h) || text.empty()) return;
  if (isConsole(h)) {
    std::wstring wide = internal::widen(text);
    const wchar_t* data = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
      DWORD written = 0;
      if (!::WriteConsoleW(h, data, left, &written, nullptr) || written == 0) return;
      data += written;
      left -= written;
    }
    return;
  }
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    if (!::WriteFile(h, data, static_cast<DWORD>(left), &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

bool IsConsole(StdStream stream) {
  HANDLE h = handle(stream);
  return valid(h) && ::GetFileType(h) == FILE_TYPE_CHAR;
}

bool EnableColor(StdStream stream) {
  HANDLE h = handle(stream);
  DWORD mode = 0;
  if (!valid(h) || !::GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace corvane
