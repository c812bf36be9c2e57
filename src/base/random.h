// The operating system's cryptographically secure random source.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <span>

namespace corvane {

// Fills `out` completely or fails; never returns fewer bytes.
[[nodiscard]] Expected<void> SecureRandom(std::span<uint8_t> out);

}  // namespace corvane
