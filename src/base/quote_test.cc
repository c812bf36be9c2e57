#include "base/quote.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(QuoteTest, EscapesLikeAGoodDebugPrinter) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case kCases[] = {
      {"Run", R"("Run")"},
      {"", R"("")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"\n\t\r\x01\x7f", R"("\n\t\r\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(QuoteString(c.in), c.out);
  }
}

}  // namespace
}  // namespace corvane
