// Under Wine, winedbg prints the stack of every thread of every process of the wineserver
// (a hang across two test programs shows both sides). On Windows, a minidump is written
// for a debugger to open.
#include "testing/host_quirks.h"
#include "testing/thread_dump.h"

// clang-format off
#include <windows.h>
#include <dbghelp.h>
// clang-format on

#include <io.h>

#include <cstdio>
#include <string>

namespace corvane::testing {
namespace {

bool debuggerDump(std::FILE* out) {
  std::wstring cmd = L"winedbg --command \"bt all\" " + std::to_wstring(::GetCurrentProcessId());
  // The debugger writes where the report goes; the handle must pass to it.
  auto report = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(out)));
  ::SetHandleInformation(report, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = report;
  si.hStdError = report;
  PROCESS_INFORMATION pi{};
  std::fflush(nullptr);
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return false;
  }
  DWORD r = ::WaitForSingleObject(pi.hProcess, 180'000);
  if (r != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 1);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return r == WAIT_OBJECT_0;
}

void minidump(std::FILE* out) {
  wchar_t dir[MAX_PATH + 1] = {};
  if (::GetTempPathW(MAX_PATH, dir) == 0) return;
  std::wstring path =
      std::wstring(dir) + L"corvane-test-" + std::to_wstring(::GetCurrentProcessId()) + L".dmp";
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  BOOL ok = ::MiniDumpWriteDump(::GetCurrentProcess(), ::GetCurrentProcessId(), file,
                                MiniDumpNormal, nullptr, nullptr, nullptr);
  ::CloseHandle(file);
  std::fprintf(out, "%s %ls\n", ok ? "thread stacks written to" : "could not write",
               path.c_str());
}

}  // namespace

std::FILE* OpenReportStream() {
  int fd = ::_dup(2);
  std::FILE* out = fd >= 0 ? ::_fdopen(fd, "w") : nullptr;
  return out != nullptr ? out : stderr;
}

void DumpThreads(std::FILE* out) {
  if (RunningUnderWine() && debuggerDump(out)) return;
  minidump(out);
}

}  // namespace corvane::testing
