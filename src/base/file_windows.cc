// Windows files. Paths are UTF-8 and go to the wide-character functions; "/" and "\" both
// separate, and paths this file builds use "\". Owner-only modes become a protected access
// list that lets in the current user and the system account alone; other modes keep the
// inherited access.
#include "base/errors.h"
#include "base/file.h"
#include "base/internal/path_parts.h"
#include "base/internal/wide_windows.h"
#include "base/random.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <memory>
#include <optional>
#include <vector>

namespace corvane {
namespace {

using internal::narrow;
using internal::widen;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

Error pathError(std::string_view op, std::string_view path, DWORD code) {
  return Error::FromWin32(code, fmt::format("{} {}", op, path));
}

Error linkError(std::string_view op, std::string_view from, std::string_view to, DWORD code) {
  return Error::FromWin32(code, fmt::format("{} {} {}", op, from, to));
}

// An error the system has no code for, phrased as on POSIX.
Error conditionError(std::string_view op, std::string_view path, std::errc condition,
                     std::string_view reason) {
  return Error::System(std::make_error_code(condition), fmt::format("{} {}: {}", op, path, reason));
}

std::optional<DWORD> attributes(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return attrs;
}

bool isDir(const std::string& path) {
  std::optional<DWORD> attrs = attributes(path);
  return attrs && (*attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A security descriptor whose access list is protected from inheritance and grants full
// access to the current user and to the system account alone (the system's services, like
// root on POSIX, are not kept out); inherited by what is created inside a directory.
class OwnerOnly {
 public:
  [[nodiscard]] static Expected<OwnerOnly> Make() {
    OwnerOnly o;
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
      return Unexpected(Error::FromWin32(::GetLastError(), "open process token"));
    }
    UniqueHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(raw_token, TokenUser, nullptr, 0, &size);
    o.user_.resize(size);
    if (!::GetTokenInformation(raw_token, TokenUser, o.user_.data(), size, &size)) {
      return Unexpected(Error::FromWin32(::GetLastError(), "read process user"));
    }
    PSID user = reinterpret_cast<TOKEN_USER*>(o.user_.data())->User.Sid;
    o.system_.resize(SECURITY_MAX_SID_SIZE);
    DWORD system_size = SECURITY_MAX_SID_SIZE;
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, o.system_.data(), &system_size)) {
      return Unexpected(Error::FromWin32(::GetLastError(), "system account"));
    }
    PSID system = o.system_.data();
    DWORD acl_size = sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user) +
                     ::GetLengthSid(system);
    o.acl_.resize(acl_size);
    auto* acl = reinterpret_cast<ACL*>(o.acl_.data());
    constexpr DWORD kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION, kInherit, FILE_ALL_ACCESS, user) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION, kInherit, FILE_ALL_ACCESS, system) ||
        !::InitializeSecurityDescriptor(&o.descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&o.descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&o.descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return Unexpected(Error::FromWin32(::GetLastError(), "build owner-only access list"));
    }
    return o;
  }

  // Valid while this object lives and is not moved.
  SECURITY_ATTRIBUTES* Attributes() {
    // The descriptor points into acl_, whose buffer a move of the vector keeps.
    ::SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<ACL*>(acl_.data()), FALSE);
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return &attributes_;
  }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> system_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Only owner bits set: the POSIX 0700 and 0600.
bool ownerOnly(uint32_t mode) { return (mode & 077) == 0; }

Expected<void> makeDir(const std::string& path, uint32_t mode) {
  std::optional<OwnerOnly> security;
  if (ownerOnly(mode)) {
    Expected<OwnerOnly> made = OwnerOnly::Make();
    if (!made) return Unexpected(Wrap(made.error(), fmt::format("mkdir {}", path)));
    security.emplace(std::move(*made));
  }
  if (!::CreateDirectoryW(widen(path).c_str(), security ? security->Attributes() : nullptr)) {
    DWORD e = ::GetLastError();
    // Another process may have made it meanwhile; that is as good as making it.
    if (isDir(path)) return {};
    return Unexpected(pathError("mkdir", path, e));
  }
  return {};
}

}  // namespace

Expected<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than what it names.
  HANDLE h = ::CreateFileW(
      widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    // A directory cannot be opened as a file at all; say so as POSIX's read does.
    if (e == ERROR_ACCESS_DENIED && isDir(path)) {
      return Unexpected(conditionError("read", path, std::errc::is_a_directory, "is a directory"));
    }
    return Unexpected(pathError("open", path, e));
  }
  UniqueHandle file(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    return Unexpected(pathError("stat", path, ::GetLastError()));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Unexpected(conditionError("open", path, std::errc::too_many_symbolic_link_levels,
                                     "is a symbolic link, which is not followed"));
  }
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    return Unexpected(
        conditionError("open", path, std::errc::invalid_argument, "not a regular file"));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      return Unexpected(pathError("read", path, ::GetLastError()));
    }
    if (n == 0) break;
    if (out.size() + n > max_bytes) {
      return Unexpected(conditionError("read", path, std::errc::file_too_large,
                                       fmt::format("larger than {} bytes", max_bytes)));
    }
    out.append(buf, n);
  }
  return out;
}

// The owner-only access list given to the agent's files and directories when they are made
// keeps other users out; these only refuse what is not a plain file.
Expected<std::string> ReadPrivateFile(const std::string& path, size_t max_bytes) {
  return ReadFile(path, max_bytes);
}

Expected<void> CheckPrivateFile(const std::string& path) {
  std::optional<DWORD> attrs = attributes(path);
  if (!attrs) return {};
  if (*attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Unexpected(conditionError("open", path, std::errc::too_many_symbolic_link_levels,
                                     "is a symbolic link, which is not followed"));
  }
  if (*attrs & FILE_ATTRIBUTE_DIRECTORY) {
    return Unexpected(
        conditionError("open", path, std::errc::invalid_argument, "not a regular file"));
  }
  return {};
}

Expected<void> CheckPrivateDir(const std::string& path) {
  std::optional<DWORD> attrs = attributes(path);
  if (!attrs || (*attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return Unexpected(conditionError("open", path, std::errc::not_a_directory, "not a directory"));
}

Expected<void> MakeDirs(const std::string& path, uint32_t mode) {
  if (std::optional<DWORD> attrs = attributes(path)) {
    if (*attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Unexpected(conditionError("mkdir", path, std::errc::not_a_directory, "not a directory"));
  }
  size_t end = path.find_last_not_of("/\\");
  if (end != std::string::npos) {
    size_t sep = path.find_last_of("/\\", end);
    if (sep != std::string::npos) {
      size_t parent_end = path.find_last_not_of("/\\", sep);
      // "C:" alone is the drive's working directory, which exists.
      if (parent_end != std::string::npos && !(parent_end == 1 && path[1] == ':')) {
        if (auto ok = MakeDirs(path.substr(0, parent_end + 1), mode); !ok) return ok;
      }
    }
  }
  return makeDir(path, mode);
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Expected<void> File::Write(std::string_view data) {
  if (handle_ == -1) return Unexpected(pathError("write", path_, ERROR_INVALID_HANDLE));
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), chunk, &n, nullptr)) {
      return Unexpected(pathError("write", path_, ::GetLastError()));
    }
    data.remove_prefix(n);
  }
  return {};
}

Expected<void> File::Sync() {
  if (handle_ == -1) return Unexpected(pathError("sync", path_, ERROR_INVALID_HANDLE));
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) {
    return Unexpected(pathError("sync", path_, ::GetLastError()));
  }
  return {};
}

Expected<void> File::Close() {
  if (handle_ == -1) return Unexpected(pathError("close", path_, ERROR_INVALID_HANDLE));
  auto h = reinterpret_cast<HANDLE>(handle_);
  handle_ = -1;
  if (!::CloseHandle(h)) return Unexpected(pathError("close", path_, ::GetLastError()));
  return {};
}

Expected<File> CreateTemp(const std::string& dir, std::string_view pattern) {
  size_t star = pattern.rfind('*');
  std::string_view prefix = star == std::string_view::npos ? pattern : pattern.substr(0, star);
  std::string_view suffix = star == std::string_view::npos ? "" : pattern.substr(star + 1);
  Expected<OwnerOnly> security = OwnerOnly::Make();
  if (!security) return Unexpected(Wrap(security.error(), fmt::format("open {}", dir)));
  // Names are only drawn again when one is taken; a handful of tries meets a free one.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t random = 0;
    if (auto ok = SecureRandom({reinterpret_cast<uint8_t*>(&random), sizeof random}); !ok) {
      return Unexpected(ok.error());
    }
    std::string path = JoinPath(dir, fmt::format("{}{}{}", prefix, random, suffix));
    // Others may read, and move or remove the file by name, while it is open, as on POSIX.
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             security->Attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return File(reinterpret_cast<intptr_t>(h), std::move(path));
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) {
      return Unexpected(pathError("open", path, e));
    }
  }
  return Unexpected(pathError("createtemp", JoinPath(dir, pattern), ERROR_FILE_EXISTS));
}

Expected<void> Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = ::GetLastError();
    // A directory is never replaced by a file; Windows calls that "access denied".
    if (e == ERROR_ACCESS_DENIED && isDir(to) && !isDir(from)) {
      return Unexpected(conditionError("rename", fmt::format("{} {}", from, to),
                                       std::errc::is_a_directory, "is a directory"));
    }
    return Unexpected(linkError("rename", from, to, e));
  }
  return {};
}

Expected<void> RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the file system itself refuses an existing target.
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return Unexpected(linkError("rename", from, to, ::GetLastError()));
  }
  return {};
}

Expected<void> Link(const std::string& existing, const std::string& link) {
  if (!::CreateHardLinkW(widen(link).c_str(), widen(existing).c_str(), nullptr)) {
    return Unexpected(linkError("link", existing, link, ::GetLastError()));
  }
  return {};
}

Expected<void> Remove(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str())) {
    return Unexpected(pathError("remove", path, ::GetLastError()));
  }
  return {};
}

Expected<void> SyncDir(const std::string& dir) {
  // Windows cannot flush a directory: an entry is durable once the file system's journal
  // has it, which MOVEFILE_WRITE_THROUGH already waits for. Only say whether it is there.
  std::optional<DWORD> attrs = attributes(dir);
  if (!attrs) return Unexpected(pathError("open", dir, ::GetLastError()));
  if ((*attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Unexpected(conditionError("open", dir, std::errc::not_a_directory, "not a directory"));
  }
  return {};
}

namespace {

// The length of the volume part: "C:" or "\\server\share"; 0 when there is none.
size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    // \\server\share: up to the separator after the share's name.
    size_t server_end = path.find_first_of("/\\", 2);
    if (server_end == std::string_view::npos) return path.size();
    size_t share_end = path.find_first_of("/\\", server_end + 1);
    return share_end == std::string_view::npos ? path.size() : share_end;
  }
  return 0;
}

bool isAbsolute(std::string_view path) {
  size_t volume = volumeLength(path);
  if (volume > 2) return true;  // a network share
  return volume == 2 && path.size() > 2 && isSeparator(path[2]);
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!isSeparator(out.back()) && !(out.size() == 2 && volumeLength(out) == 2)) out += '\\';
  out.append(name);
  return out;
}

std::string CleanPath(std::string_view path) {
  size_t volume = volumeLength(path);
  std::string out(path.substr(0, volume));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(volume);
  if (volume > 2) {
    // A share is always a root.
    out += '\\';
  }
  bool rooted = volume > 2 || (!rest.empty() && isSeparator(rest.front()));
  if (volume <= 2 && rooted) out += '\\';
  std::vector<std::string_view> parts = internal::cleanParts(rest, "/\\", rooted);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out.append(parts[k]);
  }
  if (parts.empty() && !rooted) out += '.';
  // A share with nothing after it needs no separator at its end.
  if (volume > 2 && parts.empty()) out.pop_back();
  return out;
}

Expected<std::string> AbsolutePath(std::string_view path) {
  if (isAbsolute(path)) return CleanPath(path);
  // The system resolves the working directory, and with it "\x" (the current drive's root)
  // and "D:x" (the working directory of drive D).
  std::wstring wide = widen(path.empty() ? std::string_view(".") : path);
  DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return Unexpected(Error::FromWin32(::GetLastError(), "getwd"));
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return Unexpected(Error::FromWin32(::GetLastError(), "getwd"));
  full.resize(n);
  return CleanPath(narrow(full));
}

}  // namespace corvane
