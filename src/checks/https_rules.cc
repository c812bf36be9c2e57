#include "checks/internal/https_rules.h"

#include <charconv>

namespace corvane::checks {

std::string formatMillis(Duration d) {
  // to_chars with a precision rounds like printf's "%.1f" on the exact binary value, and
  // is independent of the locale.
  char buf[64];
  double ms = static_cast<double>(d.count()) / 1e6;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed, 1);
  if (ec != std::errc()) return "0.0";
  return std::string(buf, end);
}

bool captivePortalSuspected(int status, int expect_status, size_t body_bytes) {
  return status != expect_status || (status >= 300 && status <= 399) ||
         (expect_status == 204 && body_bytes > 0);
}

}  // namespace corvane::checks
