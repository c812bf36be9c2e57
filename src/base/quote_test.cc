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
      // Printable text of other scripts, symbols and combining marks stays as it is.
      {"J\u00fcrgen \u65e5\u672c \u0416 e\u0301 \u20ac \U0001F600",
       "\"J\u00fcrgen \u65e5\u672c \u0416 e\u0301 \u20ac \U0001F600\""},
      // An encoded surrogate or overlong form is not a character: its bytes are shown.
      {"\xed\xa0\x80\xc0\xaf", R"("\xed\xa0\x80\xc0\xaf")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(QuoteString(c.in), c.out);
  }
}

// Characters that would hide, reorder or forge what a log line shows are escaped; the
// characters just beside them are not.
TEST(QuoteTest, EscapesInvisibleAndLayoutChangingCharacters) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view out;
  };
  const Case kCases[] = {
      {"C1 next line", "a\u0085b", R"("a\u0085b")"},
      {"C1 CSI", "\u009b31m", R"("\u009b31m")"},
      {"first and last C1", "\u0080\u009f", R"("\u0080\u009f")"},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"soft hyphen", "ad\u00admin", R"("ad\u00admin")"},
      {"right-to-left override", "evil\u202etxt.exe", R"("evil\u202etxt.exe")"},
      {"left-to-right embedding, pop", "\u202ax\u202c", R"("\u202ax\u202c")"},
      {"isolates", "\u2066\u2067\u2068\u2069", R"("\u2066\u2067\u2068\u2069")"},
      {"marks", "\u200e\u200f\u061c", R"("\u200e\u200f\u061c")"},
      {"line separator", "ok\u2028forged", R"("ok\u2028forged")"},
      {"paragraph separator", "ok\u2029forged", R"("ok\u2029forged")"},
      {"byte order mark", "\ufeffrouter", R"("\ufeffrouter")"},
      {"zero-width space, non-joiner, joiner", "a\u200bb\u200cc\u200dd",
       R"("a\u200bb\u200cc\u200dd")"},
      {"word joiner", "a\u2060b", R"("a\u2060b")"},
      {"ideographic space", "a\u3000b", R"("a\u3000b")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"noncharacter", "\ufffe", R"("\ufffe")"},
      {"tag characters", "\U000E0041\U000E007F", R"("\U000e0041\U000e007f")"},
      {"supplementary private use", "\U0010FFFD", R"("\U0010fffd")"},
      // Neighbours that stay: Latin-1 letters, the hyphen, the ellipsis, the replacement
      // character, the Arabic letter after the letter mark.
      {"printable neighbours", "\u00a1\u00ff\u2010\u2026\ufffd\u0620",
       "\"\u00a1\u00ff\u2010\u2026\ufffd\u0620\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteString(c.in), c.out);
  }
}

}  // namespace
}  // namespace corvane
