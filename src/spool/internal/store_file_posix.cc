/*
 * Creates the store's file, then syncs the file and after it the directory that names it. A file
 * already present ends the work early as success.
 */
#include "spool/internal/store_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::spool::internal {
namespace {

Expected<void> syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "open " + path));
  int rc = ::fsync(fd);
  // Saved because close may overwrite errno before the error is built.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return Unexpected(Error::FromErrno(saved, "sync " + path));
  return {};
}

}  // namespace

Expected<void> createStoreFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return Unexpected(Error::FromErrno(errno, "create " + path));
  }
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  if (rc != 0) return Unexpected(Error::FromErrno(saved, "sync " + path));

  auto slash = path.find_last_of('/');
  // "/a/b" gives "/a", "/b" keeps its slash and gives "/", and a bare name gives ".".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  return syncPath(dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace corvane::spool::internal
