// The console control handler of the Windows capture, for tests that cannot make the
// console send an event.
#pragma once

namespace corvane::internal {

// What the system calls on its own thread for a console event; nonzero when handled.
// For closing, logging off and shutting down it returns only once the capture is
// released, since the process ends when it returns.
int OnConsoleControl(unsigned long event);

}  // namespace corvane::internal
