// The pure rules of the HTTPS checks.
#pragma once

#include "base/time.h"

#include <cstddef>
#include <string>

namespace corvane::checks {

// Milliseconds with exactly one decimal: 12.345678 ms gives "12.3". The digit is rounded
// on the exact value of the double, ties to even, so 0.25 ms gives "0.2".
std::string formatMillis(Duration d);

// A captive portal is suspected when the status is not the expected one, when it is a
// redirect (even an expected one: a portal's login redirect must never pass), or when an
// empty 204 was expected and a body came.
bool captivePortalSuspected(int status, int expect_status, size_t body_bytes);

}  // namespace corvane::checks
