/*
 * Trims and compares UTF-8 text by decoding one code point at a time with DecodeUtf8, without
 * building a converted copy. trimSpace tests the code points at both ends with isSpace, while
 * equalFold walks two texts in step and compares what simpleFold makes of each pair. The functions
 * share no state.
 */
#include "gatewayinfo/internal/text.h"

#include "base/utf8.h"

#include <optional>

namespace corvane::gatewayinfo::internal {
namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// In these blocks upper and lower case alternate, the upper one first on an even or on an
// odd code point.
bool inAlternatingBlock(char32_t c, char32_t first, char32_t last, bool upper_even) {
  // With upper_even false, U+0139 is odd and so counts as upper case; the caller then folds it to
  // U+013A.
  return c >= first && c <= last && ((c % 2 == 0) == upper_even);
}

}  // namespace

char32_t simpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  // Latin-1 and Latin Extended.
  if (c == 0xB5) return 0x3BC;
  // U+00D7 is the multiplication sign, which sits among the capitals but has no lower case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x178) return 0xFF;
  if (c == 0x17F) return 's';
  if (inAlternatingBlock(c, 0x100, 0x12F, true) || inAlternatingBlock(c, 0x132, 0x137, true) ||
      inAlternatingBlock(c, 0x139, 0x148, false) || inAlternatingBlock(c, 0x14A, 0x177, true) ||
      inAlternatingBlock(c, 0x179, 0x17E, false) || inAlternatingBlock(c, 0x1E00, 0x1E95, true) ||
      inAlternatingBlock(c, 0x1EA0, 0x1EFF, true)) {
    return c + 1;
  }
  // Folding is one code point to one, so this matches U+00DF but not "ss".
  if (c == 0x1E9E) return 0xDF;
  // Greek.
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  // Final sigma is already lower case, but must equal the ordinary sigma.
  if (c == 0x3C2) return 0x3C3;
  // Cyrillic.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c == 0x4C0) return 0x4CF;
  if (inAlternatingBlock(c, 0x460, 0x481, true) || inAlternatingBlock(c, 0x48A, 0x4BF, true) ||
      inAlternatingBlock(c, 0x4C1, 0x4CE, false) || inAlternatingBlock(c, 0x4D0, 0x52F, true)) {
    return c + 1;
  }
  // Armenian.
  if (c >= 0x531 && c <= 0x556) return c + 0x30;
  // Letterlike symbols, Roman numerals, circled letters, fullwidth Latin.
  if (c == 0x2126) return 0x3C9;
  if (c == 0x212A) return 'k';
  if (c == 0x212B) return 0xE5;
  if (c >= 0x2160 && c <= 0x216F) return c + 0x10;
  if (c >= 0x24B6 && c <= 0x24CF) return c + 0x1A;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    Utf8Char d = DecodeUtf8(s, begin);
    if (!d.valid || !isSpace(d.code_point)) break;
    begin += d.size;
  }
  // For empty or all-space input begin equals end here, so the result is empty.
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    // Continuation bytes look like 10xxxxxx, and a sequence has at most four bytes. For U+3000 (E3
    // 80 80) start moves from end - 1 to end - 3.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    Utf8Char d = DecodeUtf8(s, start);
    // The size check keeps a stray continuation byte after a space from being trimmed along with
    // it.
    if (!d.valid || start + d.size != end || !isSpace(d.code_point)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Utf8Char x = DecodeUtf8(a, i);
    Utf8Char y = DecodeUtf8(b, j);
    if (x.valid != y.valid) return false;
    if (x.valid ? simpleFold(x.code_point) != simpleFold(y.code_point)
                : x.code_point != y.code_point)
      return false;
    // The indexes advance separately because equal characters can differ in length: U+212A takes
    // three bytes, "k" one.
    i += x.size;
    j += y.size;
  }
  // Both texts must be used up, or a mere prefix would compare equal.
  return i == a.size() && j == b.size();
}

}  // namespace corvane::gatewayinfo::internal
