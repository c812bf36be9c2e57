// The socket differences between hosts that shared code cannot avoid naming: the type of an
// operating-system socket handle and its "no socket" value.
#pragma once

namespace corvane::platform {

#ifdef _WIN32
using NativeSocket = unsigned long long;  // SOCKET
inline constexpr NativeSocket kInvalidSocket = ~0ULL;
#else
using NativeSocket = int;
inline constexpr NativeSocket kInvalidSocket = -1;
#endif

}  // namespace corvane::platform
