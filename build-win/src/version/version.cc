/*
 * Fixed strings that describe this Windows amd64 build, and the server URL that a local-only run
 * names in its warning.
 */
#include "version/version.h"

namespace corvane::version {

const std::string_view Version = "0.1.0-dev";
const std::string_view Commit = "0352ffe";
const std::string_view Date = "2026-12-15T13:44:42Z";
const std::string_view OS = "windows";
const std::string_view Arch = "amd64";
const std::string_view Toolchain = "g++ 12.0.0";
const std::string_view DefaultServerURL = "https://app.corvane.io";

}  // namespace corvane::version
