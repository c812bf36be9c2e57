// The process's environment variables, read as UTF-8 on every platform (on Windows from the
// UTF-16 environment, so that a value outside the ANSI code page arrives intact). Every
// read of the environment goes through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The value of `name`, or nothing when it is not set. An empty value is returned as such.
[[nodiscard]] std::optional<std::string> GetEnv(std::string_view name);

}  // namespace corvane
