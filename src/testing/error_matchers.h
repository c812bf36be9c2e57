// gMock matchers for Expected<T> results, so tests assert the specific error and never a
// bare "failed".
#pragma once

#include "base/error.h"

#include <gmock/gmock.h>

#include <string>
#include <system_error>

namespace corvane {
// Prints an Error in test failure messages (found by argument-dependent lookup).
void PrintTo(const Error& err, std::ostream* os);
}  // namespace corvane

namespace corvane::testing {

// Sentinels are matched by address, so the matcher keeps a pointer to them.
inline const Sentinel& Deref(const Sentinel* s) { return *s; }
inline std::errc Deref(std::errc c) { return c; }
inline std::string Describe(const Sentinel* s) { return "\"" + std::string(s->text) + "\""; }
inline std::string Describe(std::errc c) { return std::make_error_code(c).message(); }

// The result holds a value.
MATCHER(Succeeds, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().Text() << "\"";
  return false;
}

MATCHER_P(FailsWithImpl, wanted, "fails with an error whose chain holds " + Describe(wanted)) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "error \"" << arg.error().Text() << "\"";
  return Is(arg.error(), Deref(wanted));
}

// The result failed and the error's chain holds `sentinel`.
inline auto FailsWith(const Sentinel& sentinel) { return FailsWithImpl(&sentinel); }
// The result failed and the error's chain holds a system code equivalent to `condition`.
inline auto FailsWith(std::errc condition) { return FailsWithImpl(condition); }

// The result failed with exactly this text.
MATCHER_P(FailsWithText, text, "fails with text \"" + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "error \"" << arg.error().Text() << "\"";
  return arg.error().Text() == text;
}

}  // namespace corvane::testing
