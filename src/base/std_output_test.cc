#include "base/std_output.h"

#include "base/utf8.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace corvane {
namespace {

// Text that fills the buffer several times over with a character of every length lying
// across each buffer boundary at every offset: no piece handed on may end inside a
// character, and the pieces together are the text.
TEST(StdStreamBufTest, PiecesNeverSplitACharacter) {
  const std::string_view kChars[] = {"\u00fc", "\u2014", "\U0001F600"};
  for (std::string_view ch : kChars) {
    for (size_t lead = 0; lead < 4; ++lead) {
      SCOPED_TRACE(::testing::Message() << ch.size() << "-byte character, lead " << lead);
      std::string text(lead, 'a');
      while (text.size() < 20000) text += ch;
      text += "\n";

      std::vector<std::string> pieces;
      {
        StdStreamBuf buf([&](std::string_view piece) { pieces.emplace_back(piece); });
        std::ostream out(&buf);
        // Small writes and one large one: both paths through the buffer.
        out << text.substr(0, 5000);
        for (size_t i = 5000; i < 12000; ++i) out.put(text[i]);
        out << text.substr(12000);
      }
      std::string joined;
      for (const std::string& p : pieces) {
        EXPECT_EQ(ToValidUtf8(p), p) << "a piece of " << p.size() << " bytes cuts a character";
        joined += p;
      }
      EXPECT_EQ(joined, text);
      EXPECT_GT(pieces.size(), 1u);
    }
  }
}

TEST(StdStreamBufTest, FlushPassesEverythingOn) {
  std::vector<std::string> pieces;
  StdStreamBuf buf([&](std::string_view piece) { pieces.emplace_back(piece); });
  std::ostream out(&buf);
  out << "serial\n";
  EXPECT_TRUE(pieces.empty());
  out << std::flush;
  // A flush is the program's word that the text is complete, even mid-character.
  out << "x\xe2\x80" << std::flush;
  EXPECT_EQ(pieces, (std::vector<std::string>{"serial\n", "x\xe2\x80"}));
}

}  // namespace
}  // namespace corvane
