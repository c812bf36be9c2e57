// The sentinel errors shared across modules. Test for them with Is(); their texts are part
// of what users see, so they do not change casually.
#pragma once

#include "base/error.h"

#include <system_error>

namespace corvane {

// The host cannot answer this question or run this probe at all; callers treat it as a
// normal outcome ("unsupported" results, empty fields), never as a fault.
inline constexpr Sentinel ErrUnsupported{"unsupported on this platform"};

// A file or directory that does not exist; also matches an ENOENT from the system.
inline constexpr Sentinel ErrNotExist{"file does not exist", std::errc::no_such_file_or_directory};

// A file or directory of the agent's state that another user owns or may write.
inline constexpr Sentinel ErrNotPrivate{"not private to the agent's user"};

// A cancellation token was cancelled.
inline constexpr Sentinel ErrCancelled{"operation cancelled"};

// A cancellation token's deadline passed.
inline constexpr Sentinel ErrDeadlineExceeded{"deadline exceeded"};

// An operation on a socket that was closed, typically from another thread to end a wait
// when a token was cancelled.
inline constexpr Sentinel ErrClosed{"use of closed network connection"};

}  // namespace corvane
