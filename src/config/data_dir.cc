/*
 * Turns the flag, environment or default into an absolute path; the ownership check is a separate
 * step, which `serial` runs on the result before it uses the directory.
 */
#include "config/data_dir.h"

#include "base/env.h"
#include "base/file.h"
#include "base/quote.h"

#include <fmt/format.h>

namespace corvane::config {

Expected<DataDir> ResolveDataDir(std::string_view explicit_path) {
  std::string path(explicit_path);
  if (path.empty()) {
    path = GetEnv(kDataDirEnv).value_or("");
    if (path.empty()) path = kDefaultDataDir;
  }
  Expected<std::string> absolute = AbsolutePath(path);
  if (!absolute) {
    // Names the path as given, and keeps the cause so that callers can still match its error code.
    return Unexpected(Error::WithCause(
        fmt::format("resolve data directory {}: {}", QuoteString(path), absolute.error().Text()),
        absolute.error()));
  }
  return DataDir(std::move(*absolute));
}

Expected<void> CheckDataDir(const DataDir& dir) {
  if (Expected<void> ok = CheckPrivateDir(dir.Path()); !ok) {
    return Unexpected(Wrap(ok.error(), "data directory"));
  }
  return {};
}

}  // namespace corvane::config
