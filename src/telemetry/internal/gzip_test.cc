#include "telemetry/internal/gzip.h"

#include "telemetry/internal/gzip_test_util.h"
#include "testing/error_matchers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace corvane::telemetry::internal {
namespace {

using ::corvane::testing::Succeeds;

// Text that compresses poorly, so the output outgrows any first guess of its size.
std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(GzipTest, OneCompleteStreamAtTheDefaultLevel) {
  struct Case {
    std::string_view name;
    std::string data;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"json", R"({"batch_id":"b1","records":[]})"},
      {"repetitive", std::string(3 << 20, 'a')},
      {"incompressible", noise(300000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<std::string> packed = gzip(c.data);
    ASSERT_THAT(packed, Succeeds());
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ(packed->substr(0, 3), "\x1f\x8b\x08");
    // XFL is 2 at the slowest level and 4 at the fastest; the default gives 0.
    EXPECT_EQ((*packed)[8], '\0');
    EXPECT_EQ(gunzip(*packed), c.data);
  }
}

}  // namespace
}  // namespace corvane::telemetry::internal
