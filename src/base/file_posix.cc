#include "base/env.h"
#include "base/errors.h"
#include "base/file.h"
#include "base/internal/path_parts.h"
#include "base/random.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace corvane {
namespace {

Error pathError(std::string_view op, std::string_view path, int errno_value) {
  return Error::FromErrno(errno_value, fmt::format("{} {}", op, path));
}

Error linkError(std::string_view op, std::string_view from, std::string_view to, int errno_value) {
  return Error::FromErrno(errno_value, fmt::format("{} {} {}", op, from, to));
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Expected<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(pathError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Unexpected(pathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Expected<void> MakeDirs(const std::string& path, uint32_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Unexpected(pathError("mkdir", path, ENOTDIR));
  }
  size_t end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    size_t slash = path.find_last_of('/', end);
    if (slash != std::string::npos) {
      size_t parent_end = path.find_last_not_of('/', slash);
      if (parent_end != std::string::npos) {
        if (auto ok = MakeDirs(path.substr(0, parent_end + 1), mode); !ok) return ok;
      }
    }
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    // Another process may have made it meanwhile; that is as good as making it.
    if (isDir(path)) return {};
    return Unexpected(pathError("mkdir", path, e));
  }
  return {};
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Expected<void> File::Write(std::string_view data) {
  if (handle_ < 0) return Unexpected(pathError("write", path_, EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(pathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Expected<void> File::Sync() {
  if (handle_ < 0) return Unexpected(pathError("sync", path_, EBADF));
  if (::fsync(static_cast<int>(handle_)) != 0) return Unexpected(pathError("sync", path_, errno));
  return {};
}

Expected<void> File::Close() {
  if (handle_ < 0) return Unexpected(pathError("close", path_, EBADF));
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  // The descriptor is gone even when close reports an error; retrying could close another.
  if (::close(fd) != 0 && errno != EINTR) return Unexpected(pathError("close", path_, errno));
  return {};
}

Expected<File> CreateTemp(const std::string& dir, std::string_view pattern) {
  size_t star = pattern.rfind('*');
  std::string_view prefix = star == std::string_view::npos ? pattern : pattern.substr(0, star);
  std::string_view suffix = star == std::string_view::npos ? "" : pattern.substr(star + 1);
  // Names are only drawn again when one is taken; a handful of tries meets a free one.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t random = 0;
    if (auto ok = SecureRandom({reinterpret_cast<uint8_t*>(&random), sizeof random}); !ok) {
      return Unexpected(ok.error());
    }
    std::string path = JoinPath(dir, fmt::format("{}{}{}", prefix, random, suffix));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return File(fd, std::move(path));
    if (errno != EEXIST) return Unexpected(pathError("open", path, errno));
  }
  return Unexpected(pathError("createtemp", JoinPath(dir, pattern), EEXIST));
}

Expected<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Unexpected(linkError("rename", from, to, errno));
  }
  return {};
}

Expected<void> RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    Error err = linkError("rename", from, to, e);
    // EINVAL: the file system does not know the flag; ENOSYS: the kernel does not.
    if (e == EINVAL || e == ENOSYS) return Unexpected(Error::WithCause(err.Text(), ErrUnsupported));
    return Unexpected(err);
  }
  return {};
}

Expected<void> Link(const std::string& existing, const std::string& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) {
    return Unexpected(linkError("link", existing, link, errno));
  }
  return {};
}

Expected<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Unexpected(pathError("remove", path, errno));
  return {};
}

Expected<void> SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(pathError("open", dir, errno));
  Expected<void> result;
  if (::fsync(fd) != 0) result = Unexpected(pathError("sync", dir, errno));
  ::close(fd);
  return result;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts = internal::cleanParts(path, "/", rooted);
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

namespace {

// The working directory as the user's shell names it: $PWD when it is absolute and names
// the same directory (so a path through a symbolic link stays as typed), else the
// system's answer.
Expected<std::string> workingDirectory() {
  if (std::string pwd = GetEnv("PWD").value_or(""); pwd.starts_with('/')) {
    struct stat a, b;
    if (::stat(pwd.c_str(), &a) == 0 && ::stat(".", &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
      return pwd;
    }
  }
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return Unexpected(Error::FromErrno(errno, "getwd"));
  return std::string(cwd.get());
}

}  // namespace

Expected<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  Expected<std::string> cwd = workingDirectory();
  if (!cwd) return Unexpected(cwd.error());
  return CleanPath(JoinPath(*cwd, path));
}

}  // namespace corvane
