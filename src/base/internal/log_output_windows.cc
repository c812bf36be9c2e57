/*
 * Sends UTF-8 records to the standard error handle, as UTF-16 through the console API when the
 * handle is a console and as unchanged bytes otherwise. The handle is looked up on each call;
 * without one, writing does nothing and the other two functions answer false.
 */
#include "base/internal/log_output.h"

#include <windows.h>

#include <string>

namespace corvane::internal {
namespace {

HANDLE stderrHandle() { return ::GetStdHandle(STD_ERROR_HANDLE); }

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace

void WriteStderr(std::string_view record) {
  HANDLE h = stderrHandle();
  if (h == nullptr || h == INVALID_HANDLE_VALUE || record.empty()) return;
  if (isConsole(h)) {
    // A console shows bytes in its own code page; as UTF-16 the record reads right whatever
    // that page is.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, record.data(), static_cast<int>(record.size()),
                                  nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, record.data(), static_cast<int>(record.size()), wide.data(),
                          n);
    const wchar_t* data = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
      DWORD written = 0;
      // A call may take only part of the text, so the loop moves on by what was taken. A success
      // that took nothing also ends it, or the loop would never finish.
      if (!::WriteConsoleW(h, data, left, &written, nullptr) || written == 0) return;
      data += written;
      left -= written;
    }
    return;
  }
  const char* data = record.data();
  size_t left = record.size();
  while (left > 0) {
    DWORD written = 0;
    if (!::WriteFile(h, data, static_cast<DWORD>(left), &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

bool StderrIsConsole() {
  HANDLE h = stderrHandle();
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return ::GetFileType(h) == FILE_TYPE_CHAR;
}

bool EnableStderrColor() {
  HANDLE h = stderrHandle();
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  // The other mode bits are kept, and the result tells whether the console accepted the flag.
  return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace corvane::internal
