/*
 * Fills the buffer from the system-preferred generator of Windows CNG, piece by piece, and stops
 * at the first failing status.
 */
#include "base/random.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <fmt/format.h>

#include <limits>

namespace corvane {

Expected<void> SecureRandom(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // ULONG has 32 bits, so a longer span goes in pieces of at most 4294967295 bytes; a plain cast
    // would drop the high bits.
    ULONG chunk = static_cast<ULONG>(
        std::min<size_t>(out.size() - filled, std::numeric_limits<ULONG>::max()));
    NTSTATUS status =
        BCryptGenRandom(nullptr, out.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return Unexpected(Error(
          fmt::format("BCryptGenRandom: status 0x{:08x}", static_cast<unsigned long>(status))));
    }
    filled += chunk;
  }
  return {};
}

}  // namespace corvane
