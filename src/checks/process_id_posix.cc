/*
 * Returns the calling process's ID as an unsigned 32-bit number.
 */
#include "checks/internal/process_id.h"

#include <unistd.h>

namespace corvane::checks {

uint32_t processId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace corvane::checks
