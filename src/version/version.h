// Build identification and build settings, fixed when the program is built.
#pragma once

#include <string_view>

namespace corvane::version {

// Release version, "0.1.0-dev" for a development build.
extern const std::string_view Version;
// Source revision: seven lower-case hex digits, or "unknown" when built outside git.
extern const std::string_view Commit;
// Build time, RFC 3339 in UTC with seconds precision.
extern const std::string_view Date;
// The platform the binary was built for, e.g. "linux" and "amd64".
extern const std::string_view OS;
extern const std::string_view Arch;
// The toolchain that built the binary, e.g. "g++ 12.2.0".
extern const std::string_view Toolchain;
// The hosted service's base URL used when nothing else names one (a build setting).
extern const std::string_view DefaultServerURL;

}  // namespace corvane::version
