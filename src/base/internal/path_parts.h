// The part of cleaning a path that every host does alike: splitting it at its separators
// and resolving "." and ".." lexically.
#pragma once

#include <string_view>
#include <vector>

namespace corvane::internal {

// The names of `path` (the part after any root or volume) with empty names and "." dropped
// and each ".." taking away the name before it. A rooted path drops a ".." that has nothing
// to take away, since nothing is above the root; a relative one keeps it.
[[nodiscard]] std::vector<std::string_view> cleanParts(std::string_view path,
                                                       std::string_view separators, bool rooted);

}  // namespace corvane::internal
