// Figures about the agent's own process, for its health report.
#pragma once

#include <cstdint>

namespace corvane::platform {

// Bytes of heap memory the process has allocated and not freed, as its allocator counts
// them; 0 when the allocator cannot tell.
uint64_t HeapBytesInUse();

}  // namespace corvane::platform
