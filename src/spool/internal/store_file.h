// Creating the store's file before the store opens it, so that it never exists with wider
// permissions than the owner's.
#pragma once

#include "base/error.h"

#include <string>

namespace corvane::spool::internal {

// Creates `path` empty with mode 0600 unless it exists (an existing file is left as it is),
// and makes the new directory entry durable so that a power cut cannot take the file away
// under records already committed to it.
[[nodiscard]] Expected<void> createStoreFile(const std::string& path);

}  // namespace corvane::spool::internal
