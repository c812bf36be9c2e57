/*
 * Splits a path at its separators and resolves the names on a stack of views into the caller's
 * text, so the result is valid only as long as that text.
 */
#include "base/internal/path_parts.h"

namespace corvane::internal {

std::vector<std::string_view> cleanParts(std::string_view path, std::string_view separators,
                                         bool rooted) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find_first_of(separators, i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is no name to take away: "../../x" keeps both when relative and gives just "x"
      // when rooted.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

}  // namespace corvane::internal
