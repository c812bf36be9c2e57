#include "base/env.h"

#include "testing/scoped_env.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Values outside every ANSI code page too: on Windows the narrow environment would turn
// them into other characters or question marks.
TEST(EnvTest, ValuesArriveAsUtf8) {
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
  };
  std::string long_value;
  for (int i = 0; i < 600; ++i) long_value += "\u00fc\U0001F600";
  const Case kCases[] = {
      {"ascii", "plain"},
      {"Latin-1 path", "C:\\Users\\J\u00fcrgen\\corvane"},
      {"several scripts", "\u0416\u0443\u043a \u65e5\u672c \u00e9\U0001F600"},
      {"longer than a first guess at the size", long_value},
      {"unset", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env("CORVANE_ENV_TEST", c.value);
    EXPECT_EQ(GetEnv("CORVANE_ENV_TEST"), c.value);
  }
  EXPECT_EQ(GetEnv("CORVANE_ENV_TEST"), std::nullopt);
}

}  // namespace
}  // namespace corvane
