// What a test program's watchdog prints when a test hangs: the stack of every thread, taken
// by the host's debugger, so that the hang can be read from the test log afterwards.
#pragma once

#include <cstdio>

namespace corvane::testing {

// A copy of standard error taken at the start, for the watchdog's report: it reaches the
// log even while a test has stderr captured (death tests do).
std::FILE* OpenReportStream();

// Writes every thread's stack to `out`; where no debugger can be started, what the host
// tells about each thread instead. Blocks until done, for a bounded time.
void DumpThreads(std::FILE* out);

}  // namespace corvane::testing
