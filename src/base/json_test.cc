/*
 * Pins the written JSON down to the byte: string escapes, number forms, and the compact and
 * indented layouts of one nested document. It also checks that numbers JSON cannot hold are
 * refused, both by the bare function and through the writer.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane {
namespace {

TEST(JsonTest, StringEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // One input gives its length so that its final zero byte counts. Another is split into two
  // literals because the hex escape would otherwise take in the "b" that follows.
  const Case kCases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"caf\xc3\xa9 \xe2\x80\xa6", "\"caf\xc3\xa9 \xe2\x80\xa6\""},  // valid UTF-8 unchanged
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                      // cut sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
      {"<&>\x7f", "\"<&>\x7f\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonTest, DoublesUseShortestRoundTripForm) {
  struct Case {
    double in;
    std::string_view out;
  };
  // Both bounds of plain notation are tried from either side: 0.000001 and 1e20 are plain,
  // 0.0000001 and 1e21 get an exponent.
  const Case kCases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {-2, "-2"},
      {12.345678, "12.345678"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e20, "1.23456789e+28"},
      {-1e-7, "-1e-7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, c.in));
    EXPECT_EQ(out, c.out);
  }
  std::string out;
  EXPECT_FALSE(AppendJsonDouble(out, std::nan("")));
  EXPECT_FALSE(AppendJsonDouble(out, std::numeric_limits<double>::infinity()));
}

TEST(JsonWriterTest, CompactAndIndentedForms) {
  // Writes the same calls at either indent, so the two expected texts differ only in white space.
  auto write = [](int indent) {
    JsonWriter w(indent);
    w.BeginObject();
    w.Key("server_url").String("https://x");
    w.Key("managed").BeginObject();
    w.Key("revision").Int(-3);
    w.Key("public_targets").Null();
    w.Key("empty").BeginArray().EndArray();
    // The number is the largest uint64_t, which would come out wrong through a signed or floating
    // type.
    w.Key("list").BeginArray().String("a").Uint(18446744073709551615u).EndArray();
    w.EndObject();
    w.EndObject();
    return std::move(w).Finish();
  };
  EXPECT_EQ(*write(0),
            R"({"server_url":"https://x","managed":{"revision":-3,"public_targets":null,)"
            R"("empty":[],"list":["a",18446744073709551615]}})");
  EXPECT_EQ(*write(2), R"({
  "server_url": "https://x",
  "managed": {
    "revision": -3,
    "public_targets": null,
    "empty": [],
    "list": [
      "a",
      18446744073709551615
    ]
  }
})");
}

TEST(JsonWriterTest, NonFiniteNumbersFail) {
  JsonWriter w;
  // The chain runs on past the bad value; the failure shows only in Finish.
  w.BeginObject().Key("t").Double(std::numeric_limits<double>::infinity()).EndObject();
  EXPECT_FALSE(std::move(w).Finish().has_value());
}

}  // namespace
}  // namespace corvane
