// gzip streams of uploaded batches, made with zlib.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace corvane::telemetry::internal {

// `data` as one gzip stream (RFC 1952) at zlib's default compression level, trailer included.
[[nodiscard]] Expected<std::string> gzip(std::string_view data);

}  // namespace corvane::telemetry::internal
