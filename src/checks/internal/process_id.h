// The identifier of this process, as the ICMP echo carries it.
#pragma once

#include <cstdint>

namespace corvane::checks {

uint32_t processId();

}  // namespace corvane::checks
