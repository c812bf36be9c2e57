// Facts about the host that a few tests must allow for.
#pragma once

namespace corvane::testing {

// True when a Windows build runs under Wine rather than on Windows. Wine's TLS accepts a
// certificate from an unknown CA when no CA file is given, so tests that expect such a
// certificate to be refused by the system's roots cannot hold there.
bool RunningUnderWine();

}  // namespace corvane::testing
