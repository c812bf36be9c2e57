#include "base/quote.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace corvane {
namespace {

struct Range {
  char32_t first, last;
};

// Characters outside ASCII that a quoted text shows as escapes: invisible or
// layout-changing ones that could make a text read as something else (a forged end of a
// log line, text shown right to left, two names that look the same).
constexpr Range kEscaped[] = {
    {0x0080, 0x009F},     // C1 controls
    {0x00A0, 0x00A0},     // no-break space
    {0x00AD, 0x00AD},     // soft hyphen
    {0x0600, 0x0605},     // Arabic number signs
    {0x061C, 0x061C},     // Arabic letter mark
    {0x06DD, 0x06DD},     // Arabic end of ayah
    {0x070F, 0x070F},     // Syriac abbreviation mark
    {0x0890, 0x0891},     // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},     // Arabic disputed end of ayah
    {0x1680, 0x1680},     // Ogham space mark
    {0x180E, 0x180E},     // Mongolian vowel separator
    {0x2000, 0x200F},     // spaces of fixed widths, zero-width characters, LRM, RLM
    {0x2028, 0x202F},     // line and paragraph separators, embeddings, overrides, narrow space
    {0x205F, 0x2064},     // medium mathematical space, word joiner, invisible operators
    {0x2066, 0x206F},     // isolates and deprecated format characters
    {0x3000, 0x3000},     // ideographic space
    {0xE000, 0xF8FF},     // private use
    {0xFDD0, 0xFDEF},     // noncharacters
    {0xFEFF, 0xFEFF},     // byte order mark, zero-width no-break space
    {0xFFF9, 0xFFFB},     // interlinear annotation
    {0x110BD, 0x110BD},   // Kaithi number sign
    {0x110CD, 0x110CD},   // Kaithi number sign above
    {0x13430, 0x1343F},   // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},   // shorthand format controls
    {0x1D173, 0x1D17A},   // musical symbol format controls
    {0xE0001, 0xE0001},   // language tag
    {0xE0020, 0xE007F},   // tag characters
    {0xF0000, 0x10FFFF},  // supplementary private use
};

bool escaped(char32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return true;  // the last two code points of every plane
  return std::any_of(std::begin(kEscaped), std::end(kEscaped),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

}  // namespace

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      Utf8Char u = DecodeUtf8(s, i);
      if (!u.valid) {
        out += fmt::format("\\x{:02x}", c);
      } else if (escaped(u.code_point)) {
        out += u.code_point < 0x10000
                   ? fmt::format("\\u{:04x}", static_cast<uint32_t>(u.code_point))
                   : fmt::format("\\U{:08x}", static_cast<uint32_t>(u.code_point));
      } else {
        out.append(s, i, u.size);
      }
      i += u.size;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace corvane
