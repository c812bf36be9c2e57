// The operating system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace corvane {

// Fills `out` completely or fails; never returns fewer bytes.
[[nodiscard]] Expected<void> SecureRandom(std::span<uint8_t> out);

}  // namespace corvane
