/*
 * Builds a reply's head in a ReplyHead that the caller keeps from line to line: a status line
 * resets it, header lines add to it, and a blank line ends it once the status is 200 or more.
 */
#include "platform/internal/http_head.h"

#include <cstdlib>
#include <string>

namespace corvane::platform::internal {

bool addHeadLine(ReplyHead& head, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx or on a proxy's CONNECT reply).
    head.headers.clear();
    // A CONNECT reply of 200 sets this at its own blank line, so the next status line must take it
    // back.
    head.done = false;
    size_t sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives 404; without a space the status is 0.
    head.status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (head.status >= 200) {
      head.done = true;
      return true;
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return false;
}

// Folds `name` only, so a capital in `lower` would never match.
bool isNamed(std::string_view name, std::string_view lower) {
  return std::ranges::equal(
      name, lower, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool isCredentialHeader(std::string_view name) {
  return isNamed(name, "authorization") || isNamed(name, "www-authenticate") ||
         isNamed(name, "cookie") || isNamed(name, "cookie2");
}

}  // namespace corvane::platform::internal
