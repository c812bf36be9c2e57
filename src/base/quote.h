// Quoting for messages and the log renderers: a text shown so that a reader sees exactly
// which characters it holds.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// `s` in double quotes with backslash escapes for the double quote, the backslash, control
// characters (\a \b \f \n \r \t \v, other C0 controls and DEL as \xNN), bytes that are not
// valid UTF-8 (\xNN), and characters a reader would not see or that would change how the
// rest of a line is shown (\uNNNN or \UNNNNNNNN): C1 controls, spaces other than the ASCII
// space, line and paragraph separators, format characters (bidirectional embeddings,
// overrides, isolates and marks, zero-width characters, the byte order mark, tag
// characters), noncharacters and private-use characters. Other printable characters stay as
// they are.
std::string QuoteString(std::string_view s);

}  // namespace corvane
