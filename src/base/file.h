// The file-system operations that the agent's local state needs, one implementation per
// platform. Errors name the operation and the path the way users see them ("open
// /x/config.json: permission denied") and keep the system code, so Is(err, ErrNotExist) and
// Is(err, std::errc::...) recognise them anywhere in a chain.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// The whole content of the regular file `path`, at most `max_bytes` long (a longer one
// fails with errc::file_too_large). A symbolic link as the last part of the path is not
// followed (errc::too_many_symbolic_link_levels), and a FIFO or device is refused without
// waiting on it. A missing file (or directory on the way) fails with an error for which
// Is(err, ErrNotExist) holds.
[[nodiscard]] Expected<std::string> ReadFile(const std::string& path, size_t max_bytes);

// ReadFile for a file of the agent's own state. On POSIX a file that belongs to another
// user, or that group or others may write, is refused with ErrNotPrivate in the chain:
// whoever could change it could steer the agent. On Windows the owner-only access list set
// when the file was made is what keeps others out; it is not inspected here.
[[nodiscard]] Expected<std::string> ReadPrivateFile(const std::string& path, size_t max_bytes);

// The same judgement without reading: succeeds for a missing path and for a regular file
// (never followed through a symbolic link) that ReadPrivateFile would accept.
[[nodiscard]] Expected<void> CheckPrivateFile(const std::string& path);

// The same for a directory, which may be reached through a symbolic link (a person may
// name the data directory that way). A missing directory succeeds.
[[nodiscard]] Expected<void> CheckPrivateDir(const std::string& path);

// Creates `path` and any missing parents with `mode` (narrowed by the process's umask).
// Directories that exist already are left as they are.
[[nodiscard]] Expected<void> MakeDirs(const std::string& path, uint32_t mode);

// A file opened for writing. Closed on destruction if Close() was not called.
class File {
 public:
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const std::string& Path() const { return path_; }

  // Writes all of `data`, or fails.
  [[nodiscard]] Expected<void> Write(std::string_view data);
  // Flushes the file's content to stable storage.
  [[nodiscard]] Expected<void> Sync();
  [[nodiscard]] Expected<void> Close();

 private:
  friend Expected<File> CreateTemp(const std::string& dir, std::string_view pattern);
  File(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  intptr_t handle_;  // a descriptor or a handle, -1 when closed
  std::string path_;
};

// Creates a new file in `dir`, never opening an existing one, readable and writable by the
// owner only (0600). Its name is `pattern` with the last "*" replaced by a random decimal
// number.
[[nodiscard]] Expected<File> CreateTemp(const std::string& dir, std::string_view pattern);

// Moves `from` to `to`, replacing `to` in one step.
[[nodiscard]] Expected<void> Rename(const std::string& from, const std::string& to);

// Moves `from` to `to` only if `to` does not exist (else an error with errc::file_exists).
// Where the host or file system cannot do this in one step the error holds ErrUnsupported.
[[nodiscard]] Expected<void> RenameNoReplace(const std::string& from, const std::string& to);

// Makes `link` a second name of `existing`. Never replaces: an existing `link` fails with
// errc::file_exists.
[[nodiscard]] Expected<void> Link(const std::string& existing, const std::string& link);

[[nodiscard]] Expected<void> Remove(const std::string& path);

// Flushes a directory, so that entries just created or renamed in it survive a crash.
[[nodiscard]] Expected<void> SyncDir(const std::string& dir);

// `name` inside `dir`.
std::string JoinPath(std::string_view dir, std::string_view name);

// The shortest path naming the same file by lexical processing alone: repeated separators,
// "." parts and ".." parts that follow a name are removed; ".." at the root stays at the
// root. Empty gives ".".
std::string CleanPath(std::string_view path);

// `path` made absolute against the working directory, then cleaned.
[[nodiscard]] Expected<std::string> AbsolutePath(std::string_view path);

}  // namespace corvane
