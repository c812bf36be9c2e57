/*
 * Reads the old value before setting the new one, so nested scopes unwind in reverse order.
 */
#include "testing/scoped_env.h"

#include "base/env.h"

namespace corvane::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(GetEnv(name_)) {
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, previous_); }

}  // namespace corvane::testing
