// Quoting and UTF-8 helpers shared by the messages and the log renderers.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// `s` in double quotes with backslash escapes for the double quote, the backslash, control
// characters (\a \b \f \n \r \t \v, others as \xNN) and bytes that are not valid UTF-8
// (\xNN). Printable characters, non-ASCII ones included, stay as they are.
std::string QuoteString(std::string_view s);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not
// start one (overlong forms, surrogates and values above U+10FFFF are not valid).
size_t Utf8SequenceLength(std::string_view s, size_t i);

}  // namespace corvane
