#include "base/utf8.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Every scalar value survives UTF-8 and UTF-16 both ways, taking as many bytes as it
// should.
TEST(Utf8Test, EveryScalarValueRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string bytes;
    AppendUtf8(bytes, c);
    size_t want_size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    Utf8Char d = DecodeUtf8(bytes, 0);
    ASSERT_TRUE(d.valid && d.code_point == c && d.size == want_size && bytes.size() == want_size)
        << std::hex << static_cast<uint32_t>(c);
    std::u16string wide = Utf8ToUtf16(bytes);
    ASSERT_EQ(wide.size(), c < 0x10000 ? 1u : 2u) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(Utf16ToUtf8(wide), bytes) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(Utf8Test, InvalidTextIsRepaired) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view out;
  };
  const Case kCases[] = {
      {"valid text unchanged", "J\u00fcrgen \u65e5\u672c \U0001F600",
       "J\u00fcrgen \u65e5\u672c \U0001F600"},
      {"Latin-1 byte", "J\xfcrgen", "J\ufffdrgen"},
      {"Windows-1252 quotes", "\x93hi\x94", "\ufffdhi\ufffd"},
      {"truncated sequence at the end", "ab\xe6\x97", "ab\ufffd\ufffd"},
      {"overlong slash", "\xc0\xaf", "\ufffd\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
      {"lone continuation byte", "a\x80z", "a\ufffdz"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToValidUtf8(c.in), c.out);
    // The Windows conversion replaces the same bytes.
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(c.in)), c.out);
  }
}

TEST(Utf8Test, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::string_view name;
    std::u16string in;
    std::string_view out;
  };
  const Case kCases[] = {
      {"pair", u"a\xD83D\xDE00z", "a\U0001F600z"},          {"high alone", u"a\xD83Dz", "a\ufffdz"},
      {"high at the end", u"a\xD83D", "a\ufffd"},           {"low alone", u"a\xDE00z", "a\ufffdz"},
      {"low before high", u"\xDE00\xD83D", "\ufffd\ufffd"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16ToUtf8(c.in), c.out);
  }
}

TEST(Utf8Test, DisplayWidth) {
  struct Case {
    std::string_view in;
    size_t width;
  };
  const Case kCases[] = {
      {"", 0},
      {"1.1.1.1:443", 11},
      {"b\u00fccher.example", 14},   // precomposed ü: one column, two bytes
      {"bu\u0308cher.example", 14},  // u and a combining diaeresis: one column
      {"\u4f8b\u3048.jp", 7},        // CJK: two columns each
      {"\uff21\uff22", 4},           // fullwidth Latin
      {"\ud55c\uad6d", 4},           // Hangul syllables
      {"a\u200bb\u200dc\ufeff", 3},  // zero-width characters
      {"\u202eabc", 3},              // a bidirectional override takes no column
      {"ok\U0001F600", 4},           // emoji
      {"\u2014\u2026", 2},           // dash and ellipsis: one each
      {"bad\xff", 4},                // an invalid byte shows as one replacement character
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DisplayWidth(c.in), c.width);
  }
}

}  // namespace
}  // namespace corvane
