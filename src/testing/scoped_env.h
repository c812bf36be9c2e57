// Sets or clears an environment variable for one test and puts the old value back after.
// Not for tests that run threads reading the environment meanwhile.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace corvane::testing {

class ScopedEnv {
 public:
  // `value` std::nullopt clears the variable.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace corvane::testing
