#include "telemetry/internal/gzip.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

namespace corvane::telemetry::internal {
namespace {

// zlib's window bits plus 16 ask for a gzip header and trailer instead of zlib's own.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
constexpr int kMemLevel = 8;  // zlib's default

Error zlibError(std::string_view what, int rc, const z_stream& z) {
  return Error(fmt::format("gzip: {}: {}", what, z.msg != nullptr ? z.msg : zError(rc)));
}

}  // namespace

Expected<std::string> gzip(std::string_view data) {
  z_stream z{};
  int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Unexpected(zlibError("init", rc, z));
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};

  const char* in = data.data();
  size_t in_left = data.size();
  std::string out(deflateBound(&z, static_cast<uLong>(std::min<size_t>(in_left, UINT_MAX))) + 64,
                  '\0');
  size_t produced = 0;
  for (;;) {
    // zlib counts in 32 bits; larger inputs go in slices.
    if (z.avail_in == 0 && in_left > 0) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
      z.avail_in = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
      in += z.avail_in;
      in_left -= z.avail_in;
    }
    if (produced == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
    const uInt room = z.avail_out;
    rc = deflate(&z, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only says that the output was full.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Unexpected(zlibError("compress", rc, z));
  }
  out.resize(produced);
  return out;
}

}  // namespace corvane::telemetry::internal
