// Interrupt and termination requests from outside the process: SIGINT and SIGTERM on
// POSIX; Ctrl+C, Ctrl+Break, closing the console window, logging off and shutting down on
// Windows. While captured, the first request cancels the capture's token and later ones
// are absorbed; none ends the process on its own.
#pragma once

#include "base/error.h"
#include "base/token.h"

#include <memory>

namespace corvane {

class TerminationCapture {
 public:
  // Releasing the capture gives requests back their usual effect. On Windows, closing the
  // console ends the process once the capture is released (or the system's grace period
  // is over), so release it when the orderly shutdown is done.
  virtual ~TerminationCapture() = default;

  // Cancelled by the first request.
  virtual Token token() const = 0;
};

// Starts capturing. One capture at a time: while one lives, another fails.
[[nodiscard]] Expected<std::unique_ptr<TerminationCapture>> CaptureTermination();

}  // namespace corvane
