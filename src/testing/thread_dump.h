// What a test program's watchdog prints when a test hangs: the stack of every thread, taken
// by the host's debugger, so that the hang can be read from the test log afterwards.
#pragma once

namespace corvane::testing {

// Writes every thread's stack to stderr; where no debugger can be started, what the host
// tells about each thread instead. Blocks until done, for a bounded time.
void DumpThreads();

}  // namespace corvane::testing
