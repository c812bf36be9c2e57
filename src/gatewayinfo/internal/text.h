// Text helpers for what gateways send: Unicode-aware trimming and caseless comparison of
// UTF-8 texts.
#pragma once

#include <string_view>

namespace corvane::gatewayinfo::internal {

// `s` without leading and trailing white space (ASCII and the Unicode space characters).
std::string_view trimSpace(std::string_view s);

// Whether `a` and `b` are equal under Unicode simple case folding. Bytes that are not valid
// UTF-8 compare as themselves.
bool equalFold(std::string_view a, std::string_view b);

// The simple case folding of one code point (U+0041 gives U+0061, U+212A KELVIN SIGN gives
// U+006B); code points without one are returned unchanged.
char32_t simpleFold(char32_t c);

}  // namespace corvane::gatewayinfo::internal
