/*
 * Answers false on POSIX builds, since Wine concerns only Windows builds.
 */
#include "testing/host_quirks.h"

namespace corvane::testing {

bool RunningUnderWine() { return false; }

}  // namespace corvane::testing
