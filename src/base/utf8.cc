/*
 * Checks, decodes, encodes, repairs and measures UTF-8 text, and converts it to and from UTF-16.
 * The validity rules live in Utf8SequenceLength: ToValidUtf8 asks it directly, while DisplayWidth
 * and Utf8ToUtf16 step through their text with DecodeUtf8, which asks it for them. A bad byte is
 * consumed alone, so these loops always advance and try again at the next byte. AppendUtf8 is the
 * encoder behind ToValidUtf8 and Utf16ToUtf8.
 */
#include "base/utf8.h"

#include <algorithm>
#include <iterator>

namespace corvane {
namespace {

// Both ends belong to the range; a single character has first equal to last.
struct Range {
  char32_t first, last;
};

// Characters a terminal draws in no column of their own: the combining diacritical blocks,
// variation selectors, and the zero-width and other invisible format characters.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x061C, 0x061C}, {0x180B, 0x180F},
    {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x202A, 0x202E}, {0x2060, 0x2064},
    {0x2066, 0x206F},   {0x20D0, 0x20FF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian wide and fullwidth characters: Hangul Jamo, the CJK blocks, fullwidth forms,
// and the emoji blocks that terminals draw two columns wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

// A linear scan, so the tables need not be sorted.
template <size_t N>
bool inRanges(const Range (&ranges)[N], char32_t c) {
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // Plain char may be signed; without the cast a byte such as 0xE6 could be negative and pass for
  // ASCII below.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must precede the reads below. For "ab\xE6\x97" at i = 2, 2 + 3 exceeds the size 4, so the
  // result is 0.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// Strips the length bits from the lead byte and joins six bits from each later one. E6 97 A5 gives
// 0x6000 | 0x5C0 | 0x25 = U+65E5.
Utf8Char DecodeUtf8(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (Utf8SequenceLength(s, i)) {
    case 1:
      return {b(0), 1, true};
    case 2:
      return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2, true};
    case 3:
      return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3, true};
    case 4:
      return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F),
              4, true};
    default:
      return {b(0), 1, false};
  }
}

// Does not check `c`: a surrogate would come out as three bytes that Utf8SequenceLength rejects.
// U+00FC becomes C3 BC.
void AppendUtf8(std::string& out, char32_t c) {
  auto put = [&](char32_t bits) { out += static_cast<char>(bits); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  // Only a starting size, since each bad byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      AppendUtf8(out, kReplacementChar);
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    Utf8Char c = DecodeUtf8(s, i);
    i += c.size;
    if (!c.valid) {
      ++width;
    } else if (inRanges(kWide, c.code_point)) {
      width += 2;
    } else if (!inRanges(kZeroWidth, c.code_point)) {
      // Control characters are in neither table, so a newline or tab counts as one column too.
      ++width;
    }
  }
  return width;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (isHighSurrogate(c) && i + 1 < s.size() && isLowSurrogate(s[i + 1])) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(s[i + 1]) - 0xDC00);
      ++i;
    } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
      c = kReplacementChar;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for any input: one to three bytes yield one unit, four bytes yield two.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Utf8Char c = DecodeUtf8(s, i);
    i += c.size;
    char32_t cp = c.valid ? c.code_point : kReplacementChar;
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its low ten bits 0x200
      // give DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace corvane
