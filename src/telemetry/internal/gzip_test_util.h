// Shared by the telemetry tests: what a receiver of a gzip body reads from it.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvane::telemetry::internal {

// The data of one complete gzip stream, or nullopt when `stream` is not exactly one: a bad
// header, a bad or missing trailer (CRC-32 and length) and bytes after it all fail.
inline std::optional<std::string> gunzip(std::string_view stream) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char chunk[16384];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof(chunk);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace corvane::telemetry::internal
