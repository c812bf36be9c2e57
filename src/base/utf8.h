// UTF-8 as the program's one text encoding: decoding, repair of text from outside, the width
// a terminal gives it, and the conversions to and from the UTF-16 of the Windows API.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not
// start one (overlong forms, surrogates and values above U+10FFFF are not valid).
size_t Utf8SequenceLength(std::string_view s, size_t i);

// One character of a UTF-8 text.
struct Utf8Char {
  char32_t code_point;  // for a byte that starts no valid sequence: that byte's value
  size_t size;          // bytes taken, 1 for such a byte
  bool valid;
};

// The character that starts at s[i] (i < s.size()).
Utf8Char DecodeUtf8(std::string_view s, size_t i);

// Appends `c` (a Unicode scalar value) in UTF-8.
void AppendUtf8(std::string& out, char32_t c);

// `s` with every byte that is not part of a valid sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// The number of terminal columns `s` takes: two for East Asian wide and fullwidth
// characters, none for combining marks and invisible format characters, one for everything
// else (a byte that is not valid UTF-8 shows as one replacement character).
size_t DisplayWidth(std::string_view s);

// Conversions at the edge of the Windows API. Unpaired surrogates and invalid bytes become
// U+FFFD, as the system's own conversions do.
std::string Utf16ToUtf8(std::u16string_view s);
std::u16string Utf8ToUtf16(std::string_view s);

}  // namespace corvane
