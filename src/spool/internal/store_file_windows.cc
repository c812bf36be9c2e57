#include "spool/internal/store_file.h"

// clang-format off
#include <windows.h>
// clang-format on

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace corvane::spool::internal {
namespace {

Error createError(const std::string& path, DWORD code) {
  // Callers recognise a missing directory as "does not exist", whatever the platform.
  if (code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND) {
    return Error::FromErrno(ENOENT, "create " + path);
  }
  std::error_code ec(static_cast<int>(code), std::system_category());
  return Error::System(ec, fmt::format("create {}: {}", path, ec.message()));
}

}  // namespace

// The new file takes the access rules of the data directory, which is the owner's only;
// NTFS keeps its directory entries in its journal, so there is no directory to flush.
Expected<void> createStoreFile(const std::string& path) {
  int wide_size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                      static_cast<int>(path.size()), nullptr, 0);
  if (wide_size <= 0) return Unexpected(createError(path, GetLastError()));
  std::wstring wide(static_cast<size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                      wide.data(), wide_size);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS) return {};
    return Unexpected(createError(path, code));
  }
  BOOL flushed = FlushFileBuffers(file);
  DWORD code = GetLastError();
  CloseHandle(file);
  if (!flushed) return Unexpected(createError(path, code));
  return {};
}

}  // namespace corvane::spool::internal
