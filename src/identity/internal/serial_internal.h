// The steps of EnsureSerial, open to the tests so that failures of the random source and
// of the file system can be staged.
#pragma once

#include "base/error.h"
#include "base/file.h"
#include "base/random.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::identity::internal {

using RandomSource = Expected<void> (*)(std::span<uint8_t>);
using MoveFn = Expected<void> (*)(const std::string& from, const std::string& to);

// How a new serial file is put in place.
struct PersistOps {
  MoveFn link = &Link;
  MoveFn rename_no_replace = &RenameNoReplace;
  MoveFn rename = &Rename;
};

Expected<std::string> generate(RandomSource random);
Expected<std::string> ensureSerial(const std::string& data_dir, const PersistOps& ops);
Expected<std::string> load(const std::string& path);
// The serial in the contents of the file at `path`, which only the error names.
Expected<std::string> parseSerialFile(std::string_view text, const std::string& path);
Expected<void> writeAtomic(const std::string& data_dir, const std::string& path,
                           const std::string& serial, const PersistOps& ops);
void syncDir(const std::string& dir);

}  // namespace corvane::identity::internal
