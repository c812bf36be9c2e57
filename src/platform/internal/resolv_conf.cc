#include "platform/internal/resolv_conf.h"

namespace corvane::platform::internal {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The next blank-separated word of `line`, removed from it.
std::string_view nextWord(std::string_view& line) {
  size_t start = 0;
  while (start < line.size() && isBlank(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !isBlank(line[end])) ++end;
  std::string_view word = line.substr(start, end - start);
  line.remove_prefix(end);
  return word;
}

}  // namespace

std::vector<IpAddr> ParseResolvConf(std::string_view text) {
  std::vector<IpAddr> servers;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::string_view keyword = nextWord(line);
    if (keyword != "nameserver") continue;  // comments start with "#" or ";" and fail here too
    // Whatever follows the address (a trailing comment) is not part of it.
    if (std::optional<IpAddr> addr = IpAddr::Parse(nextWord(line))) servers.push_back(*addr);
  }
  return servers;
}

}  // namespace corvane::platform::internal
