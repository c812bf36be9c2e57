/*
 * Implements the agent's file operations on POSIX calls, turning errno into errors that name the
 * operation and the path. Both read functions run through readRegular, which judges the opened
 * descriptor, while the two Check functions judge a path without opening it; checkPrivate holds
 * the ownership rule they share. CreateTemp hands out a File, which owns its descriptor until
 * Close or destruction. To replace a file so that the change survives a crash, call CreateTemp,
 * Write, Sync, Close, Rename and then SyncDir, in that order.
 */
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

// errno is taken as an argument, so it is read before the formatting here can change it.
Error pathError(std::string_view op, std::string_view path, int errno_value) {
  return Error::FromErrno(errno_value, fmt::format("{} {}", op, path));
}

Error linkError(std::string_view op, std::string_view from, std::string_view to, int errno_value) {
  return Error::FromErrno(errno_value, fmt::format("{} {} {}", op, from, to));
}

// stat follows symbolic links, so a link to a directory counts as one. Any failure reads as false.
bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace {

// ErrNotPrivate goes in as the cause, so Is() finds it while the text still gives the particular
// reason.
Error notPrivate(std::string_view op, std::string_view path, std::string_view reason) {
  return Error::WithCause(fmt::format("{} {}: {}", op, path, reason), ErrNotPrivate);
}

Error notRegular(std::string_view path) {
  return Error::System(std::make_error_code(std::errc::invalid_argument),
                       fmt::format("open {}: not a regular file", path));
}

Error symbolicLink(std::string_view path) {
  return Error::System(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                       fmt::format("open {}: is a symbolic link, which is not followed", path));
}

// Root may keep its agent's state in root's own files; anyone else must own theirs.
Expected<void> checkPrivate(std::string_view op, std::string_view path, const struct stat& st) {
  uid_t me = ::geteuid();
  // User 0 gets no exception: an agent running as uid 1000 refuses root's file, and one running as
  // root refuses a file of uid 1000.
  if (st.st_uid != me) {
    return Unexpected(notPrivate(
        op, path, fmt::format("owned by uid {}, not by the agent's uid {}", st.st_uid, me)));
  }
  // Only write access matters. Mode 0664 has the group bit 0020 set and is refused; 0644 passes,
  // although others can read it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // The mask drops the file type from the mode, so 0100664 is shown as 0664.
    return Unexpected(notPrivate(
        op, path,
        fmt::format("writable by group or others (mode {:04o}; only its owner may write it)",
                    st.st_mode & 07777)));
  }
  return {};
}

// Opens first and then judges the descriptor with fstat, so the file that was checked is the file
// that is read, even if the path is renamed or replaced in between.
Expected<std::string> readRegular(const std::string& path, size_t max_bytes, bool private_only) {
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer; a regular file ignores it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // With O_NOFOLLOW, ELOOP is the last part being a link.
    if (errno == ELOOP) return Unexpected(symbolicLink(path));
    return Unexpected(pathError("open", path, errno));
  }
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Unexpected(pathError("stat", path, errno));
  // Opening a directory for reading succeeds, so it has to be caught here to get an error of its
  // own.
  if (S_ISDIR(st.st_mode)) return Unexpected(pathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Unexpected(notRegular(path));
  if (private_only) {
    if (auto ok = checkPrivate("open", path, st); !ok) return Unexpected(ok.error());
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(pathError("read", path, errno));
    }
    if (n == 0) break;
    // Judged on what arrives rather than on the size at open: the file may grow meanwhile.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      // A file of exactly max_bytes passes: with a limit of 10000, 10000 bytes are returned and
      // 10001 fail. Checking before the append keeps the result from growing past the limit.
      return Unexpected(
          Error::System(std::make_error_code(std::errc::file_too_large),
                        fmt::format("read {}: larger than {} bytes", path, max_bytes)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Expected<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  return readRegular(path, max_bytes, /*private_only=*/false);
}

Expected<std::string> ReadPrivateFile(const std::string& path, size_t max_bytes) {
  return readRegular(path, max_bytes, /*private_only=*/true);
}

// lstat looks at the link itself, which lets a symbolic link be refused as ReadPrivateFile refuses
// it. Only ENOENT counts as missing; other failures are reported.
Expected<void> CheckPrivateFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Unexpected(pathError("stat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return Unexpected(symbolicLink(path));
  if (!S_ISREG(st.st_mode)) return Unexpected(notRegular(path));
  return checkPrivate("open", path, st);
}

// stat follows a link, so the owner and mode judged are those of the directory it leads to.
Expected<void> CheckPrivateDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Unexpected(pathError("stat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Unexpected(pathError("open", path, ENOTDIR));
  return checkPrivate("open", path, st);
}

// Works upwards by recursion until it meets a path that exists or has no parent part, then creates
// the directories on the way back down.
Expected<void> MakeDirs(const std::string& path, uint32_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Unexpected(pathError("mkdir", path, ENOTDIR));
  }
  // Finds the parent while skipping repeated and trailing slashes. For "/a/b//c/", end is 6 (the
  // c), slash is 5 and parent_end is 3, so the parent is "/a/b". For "/a" or "a" no parent is
  // left, and the recursion stops.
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
    // Saved because the stat inside isDir may overwrite errno.
    int e = errno;
    // Another process may have made it meanwhile; that is as good as making it.
    if (isDir(path)) return {};
    return Unexpected(pathError("mkdir", path, e));
  }
  return {};
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  // Leaves the source closed, so that its destructor does not close the descriptor now owned here.
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // Without this test, moving a File onto itself would close its own descriptor.
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

// An error from close is lost here; a caller who needs to know about it must call Close().
File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// write may take fewer bytes than offered, so the rest is offered again: if 4 of 10 are taken, the
// next call gets 6. After a failure, the bytes already written stay in the file.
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
  // Marked closed before the call, so neither the destructor nor a second Close() uses the number
  // again, whatever close returns.
  handle_ = -1;
  // The descriptor is gone even when close reports an error; retrying could close another.
  if (::close(fd) != 0 && errno != EINTR) return Unexpected(pathError("close", path_, errno));
  return {};
}

// Splits the pattern at its last star: "config-*.json" with the number 42 becomes
// "config-42.json". Without a star the number goes at the end.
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
    // O_EXCL makes the test for an existing name and the creation one step, and it refuses a
    // symbolic link in that place too.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return File(fd, std::move(path));
    // Only a taken name is worth another draw; a missing directory, say, would fail for every
    // name.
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
    // Other failures keep their code, so an existing target, EEXIST, still matches
    // errc::file_exists.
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
  // unlink acts on the name itself: a symbolic link is removed and its target stays.
  if (::unlink(path.c_str()) != 0) return Unexpected(pathError("remove", path, errno));
  return {};
}

Expected<void> SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(pathError("open", dir, errno));
  Expected<void> result;
  // The error is built before the descriptor is closed, so errno is still the one fsync set.
  if (::fsync(fd) != 0) result = Unexpected(pathError("sync", dir, errno));
  ::close(fd);
  return result;
}

// Adds a slash only where dir does not end in one, so "/x" and "/x/" both give "/x/a" for the name
// "a".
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
  // Slashes go between parts only, as a rooted path already starts with its own: "/a//b/../c"
  // gives "/a/c".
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
    // Inode numbers are unique only within one file system, so the device has to match as well. A
    // $PWD left over from another directory fails this test.
    if (::stat(pwd.c_str(), &a) == 0 && ::stat(".", &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
      return pwd;
    }
  }
  // Given a null buffer and size 0, getcwd allocates the result with malloc, hence std::free as
  // the deleter.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return Unexpected(Error::FromErrno(errno, "getwd"));
  return std::string(cwd.get());
}

}  // namespace

Expected<std::string> AbsolutePath(std::string_view path) {
  // An absolute path does not need the working directory, so it succeeds even where that cannot be
  // determined. An empty path goes on below and gives the working directory itself.
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  Expected<std::string> cwd = workingDirectory();
  if (!cwd) return Unexpected(cwd.error());
  return CleanPath(JoinPath(*cwd, path));
}

}  // namespace corvane
