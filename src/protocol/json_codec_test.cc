/*
 * Checks the codec by writing records to JSON, reading them back and comparing whole values or
 * exact error texts. Inner appears in Sample both as a nested record and as a list element, so
 * most tests need only Sample; Sparse and TwoWays cover omission and one key read twice. The
 * records live outside the unnamed namespace together with their DescribeFields overloads, which
 * ToJson, ReadJson, ParseJson and ParseFirstJson reach through argument-dependent lookup. The
 * tests share only constants, so they can run in any order. The expected strings depend on the
 * order of the Field calls, so reordering a description means updating them.
 */
#include "protocol/json_codec.h"

#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace corvane::protocol {

// A record with one member of every kind the codec knows.
struct Inner {
  std::string name{};
  int64_t n = 0;
  bool operator==(const Inner&) const = default;
};

// R is deduced as const Inner when writing and as Inner when reading, so one body picks the
// FieldWriter overloads in the first case and the reference-taking FieldReader overloads in the
// second.
template <typename V, typename R>
void describeInner(V& v, R& r) {
  v.Field("name", r.name);
  // A zero n leaves no key, so Inner{"", 0} is written as {"name":""}. Reading that back gives n =
  // 0 only because the target started at 0; into an Inner holding 3, the missing key would leave
  // 3.
  v.Field("n", r.n, Emit::kOmitEmpty);
}
void DescribeFields(FieldWriter& v, const Inner& r) { describeInner(v, r); }
void DescribeFields(FieldReader& v, Inner& r) { describeInner(v, r); }

// The optional members keep absent apart from empty or zero, and the defaulted comparison respects
// that: a list holding {} is not equal to an unset one. The round-trip checks rely on this.
struct Sample {
  std::string s{};
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
  double d = 0;
  std::optional<double> od{};
  std::optional<Timestamp> t{};
  std::optional<StringList> list{};
  std::optional<StringMap> map{};
  Inner inner{};
  std::optional<std::vector<Inner>> inners{};
  bool operator==(const Sample&) const = default;
};

// The call order is the key order in the output, which kZeroSample and the other expected texts
// spell out.
template <typename V, typename R>
void describeSample(V& v, R& r) {
  v.Field("s", r.s);
  v.Field("i", r.i);
  v.Field("u", r.u);
  v.Field("b", r.b);
  v.Field("d", r.d);
  // The only member here with kOmitEmpty, so an absent od drops its key, while an absent list, map
  // or inners is written as null and an absent t as the zero time.
  v.Field("od", r.od, Emit::kOmitEmpty);
  v.Field("t", r.t);
  v.Field("list", r.list);
  v.Field("map", r.map);
  v.Field("inner", r.inner);
  v.Field("inners", r.inners);
}
void DescribeFields(FieldWriter& v, const Sample& r) { describeSample(v, r); }
void DescribeFields(FieldReader& v, Sample& r) { describeSample(v, r); }

// Every member omitted when empty.
struct Sparse {
  std::string s{};
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
  double d = 0;
  std::optional<StringList> list{};
  std::optional<StringMap> map{};
};
// There is no FieldReader overload, so Sparse satisfies Writable but not Readable: it works with
// ToJson and would not compile with ParseJson.
void DescribeFields(FieldWriter& v, const Sparse& r) {
  v.Field("s", r.s, Emit::kOmitEmpty);
  v.Field("i", r.i, Emit::kOmitEmpty);
  v.Field("u", r.u, Emit::kOmitEmpty);
  v.Field("b", r.b, Emit::kOmitEmpty);
  v.Field("d", r.d, Emit::kOmitEmpty);
  v.Field("list", r.list, Emit::kOmitEmpty);
  v.Field("map", r.map, Emit::kOmitEmpty);
}

namespace {

using ::corvane::testing::FailsWithText;
using ::corvane::testing::Succeeds;
using ::testing::StartsWith;

// What a default Sample writes. There is no "od" because it is absent and omitted, and no "n"
// inside "inner" because it is 0.
constexpr std::string_view kZeroSample =
    R"({"s":"","i":0,"u":0,"b":false,"d":0,"t":"0001-01-01T00:00:00Z","list":null,)"
    R"("map":null,"inner":{"name":""},"inners":null})";

TEST(JsonCodecTest, WritesEveryKind) {
  Sample full;
  full.s = "a\"b";
  // The lowest int64 and the highest uint64 do not fit in a double without rounding or sit at its
  // edge, so the limits show that integers are written digit for digit.
  full.i = std::numeric_limits<int64_t>::min();
  full.u = std::numeric_limits<uint64_t>::max();
  full.b = true;
  full.d = 1e21;
  // Present but zero. For an optional number kOmitEmpty drops only the absent state, so "od":0
  // must still appear.
  full.od = 0;
  full.t = Timestamp::FromUnix(1765800000, 120000000);
  full.list = StringList{"x", ""};
  // Keys come out by byte value: B is 0x42, a is 0x61, b is 0x62 and é starts with 0xC3, giving B,
  // a, b, é whatever order they are listed in here.
  full.map = StringMap{{"b", "2"}, {"B", "1"}, {"\xc3\xa9", "3"}, {"a", ""}};
  full.inner = {"in", 7};
  full.inners = std::vector<Inner>{{"", 0}, {"z", -1}};

  struct Case {
    std::string_view name;
    Sample value;
    std::string_view json;
  };
  // Present but empty containers must be written as [] and {}, not null, or the read back would
  // turn them into absent ones and the comparison below would fail.
  Sample empty_lists;
  empty_lists.list = StringList{};
  empty_lists.map = StringMap{};
  empty_lists.inners = std::vector<Inner>{};
  const Case kCases[] = {
      {"zero value", Sample{}, kZeroSample},
      {"full", full,
       R"({"s":"a\"b","i":-9223372036854775808,"u":18446744073709551615,"b":true,)"
       R"("d":1e+21,"od":0,"t":"2025-12-15T12:00:00.12Z","list":["x",""],)"
       R"("map":{"B":"1","a":"","b":"2","é":"3"},"inner":{"name":"in","n":7},)"
       R"("inners":[{"name":""},{"name":"z","n":-1}]})"},
      {"empty but present lists", empty_lists,
       R"({"s":"","i":0,"u":0,"b":false,"d":0,"t":"0001-01-01T00:00:00Z","list":[],)"
       R"("map":{},"inner":{"name":""},"inners":[]})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Expected<std::string> json = ToJson(c.value);
    ASSERT_THAT(json, Succeeds());
    EXPECT_EQ(*json, c.json);
    // Reading the text back must restore the same value, including the distinctions the text
    // carries only indirectly: null becomes absent, the zero time becomes unset, and a left-out
    // "n" stays at its default of 0.
    Expected<Sample> back = ParseJson<Sample>(*json);
    ASSERT_THAT(back, Succeeds());
    EXPECT_EQ(*back, c.value);
  }
}

TEST(JsonCodecTest, OmitsEmptyValues) {
  // Both containers are present but empty, which kOmitEmpty treats like absent ones; the remaining
  // members are zero by default.
  Expected<std::string> empty = ToJson(Sparse{.list = StringList{}, .map = StringMap{}});
  ASSERT_THAT(empty, Succeeds());
  EXPECT_EQ(*empty, "{}");
  // Negative zero is zero too.
  Expected<std::string> negative_zero = ToJson(Sparse{.d = -0.0});
  ASSERT_THAT(negative_zero, Succeeds());
  EXPECT_EQ(*negative_zero, "{}");
}

TEST(JsonCodecTest, IndentedForm) {
  Sample v;
  v.list = StringList{"a", "b"};
  Expected<std::string> json = ToJson(v, 2);
  ASSERT_THAT(json, Succeeds());
  EXPECT_EQ(*json,
            "{\n"
            "  \"s\": \"\",\n"
            "  \"i\": 0,\n"
            "  \"u\": 0,\n"
            "  \"b\": false,\n"
            "  \"d\": 0,\n"
            "  \"t\": \"0001-01-01T00:00:00Z\",\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"map\": null,\n"
            "  \"inner\": {\n"
            "    \"name\": \"\"\n"
            "  },\n"
            "  \"inners\": null\n"
            "}");
}

TEST(JsonCodecTest, RefusesValuesJsonCannotHold) {
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  // ToJson reports such a value through Finish, so the whole write fails rather than yielding
  // partial text. The number errors name the value, while the time error below names the field.
  EXPECT_THAT(ToJson(Sample{.d = kNan}), FailsWithText("json: unsupported value: nan"));
  EXPECT_THAT(ToJson(Sample{.od = -kInf}), FailsWithText("json: unsupported value: -inf"));
  // 253402300800 is 10000-01-01T00:00:00Z, the first instant past the range. The two successes
  // below are the edges inside it: the last nanosecond of 9999 and the start of year 0000.
  EXPECT_THAT(ToJson(Sample{.t = Timestamp::FromUnix(253402300800, 0)}),
              FailsWithText("json: field \"t\": time outside the years 0000-9999"));
  EXPECT_THAT(ToJson(Sample{.t = Timestamp::FromUnix(253402300799, 999999999)}), Succeeds());
  EXPECT_THAT(ToJson(Sample{.t = Timestamp::FromUnix(-62167219200, 0)}), Succeeds());
}

TEST(JsonCodecTest, MissingAndNullKeepWhatWasThere) {
  Sample before;
  before.s = "kept";
  before.i = 5;
  before.b = true;
  before.od = 2.5;
  before.t = Timestamp::FromUnix(1, 0);
  before.list = StringList{"kept"};
  before.map = StringMap{{"k", "v"}};
  before.inner = {"kept", 3};
  before.inners = std::vector<Inner>{{"kept", 1}};

  struct Case {
    std::string_view name;
    std::string_view json;
    Sample want;
  };
  // Null acts differently by kind: a list, map or record list becomes absent, while scalars and
  // the nested record keep their old values.
  Sample lists_absent = before;
  lists_absent.list.reset();
  lists_absent.map.reset();
  lists_absent.inners.reset();
  Sample inner_changed = before;
  inner_changed.inner.n = 9;
  // List elements are built in a fresh vector, not merged with the old ones. The null first
  // element therefore becomes Inner{"", 0} and shows nothing of the earlier {"kept", 1}; likewise
  // the old map key "k" is gone.
  Sample lists_replaced = before;
  lists_replaced.list = StringList{"", "b"};
  lists_replaced.map = StringMap{{"x", ""}};
  lists_replaced.inners = std::vector<Inner>{{}, {"n", 0}};
  const Case kCases[] = {
      {"empty object", "{}", before},
      {"null document", " null ", before},
      {"unknown keys", R"({"S":"x","other":[1,{"a":null}],"inner":{"x":1}})", before},
      {"null scalars and records",
       R"({"s":null,"i":null,"b":null,"od":null,"t":null,"inner":null})", before},
      {"null lists and maps become absent", R"({"list":null,"map":null,"inners":null})",
       lists_absent},
      {"nested record keeps its other members", R"({"inner":{"n":9}})", inner_changed},
      {"lists and maps are replaced, null elements are empty",
       R"({"list":[null,"b"],"map":{"x":null},"inners":[null,{"name":"n"}]})", lists_replaced},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own filled copy, so a kept member can be told from one reset to
    // its default.
    Sample v = before;
    ASSERT_THAT(ReadJson(c.json, v), Succeeds());
    EXPECT_EQ(v, c.want);
  }
}

TEST(JsonCodecTest, ReadsNumbersAndTimes) {
  // Fractions and exponents are refused for integers but fine for doubles, so "d":1e2 reads as
  // 100, and an integer literal such as -3 is accepted for od. "i" appears twice, first as -0.
  Expected<Sample> v = ParseJson<Sample>(
      R"({"i":-0,"u":18446744073709551615,"d":1e2,"od":-3,"t":"2025-12-15T13:00:00.5+01:00",)"
      R"("s":"\u00e9\u0000","i":9223372036854775807})");
  ASSERT_THAT(v, Succeeds());
  EXPECT_EQ(v->i, std::numeric_limits<int64_t>::max());  // the last of two equal keys counts
  EXPECT_EQ(v->u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(v->d, 100);
  EXPECT_EQ(v->od, -3);
  // 13:00:00.5 at +01:00 is 12:00:00.5 UTC, which is second 1765800000 plus 500000000 nanoseconds.
  EXPECT_EQ(v->t, Timestamp::FromUnix(1765800000, 500000000));
  EXPECT_EQ(v->s, std::string("\xc3\xa9\0", 3));

  // The doubles the writer produces come back bit for bit.
  for (double d : {0.1 + 0.2, 1e-7, 5e-324, 1.7976931348623157e308, 123456.789, -2.5e-6}) {
    Expected<std::string> json = ToJson(Sample{.d = d});
    ASSERT_THAT(json, Succeeds());
    Expected<Sample> back = ParseJson<Sample>(*json);
    ASSERT_THAT(back, Succeeds());
    // Exact equality is intended. The values include 0.1 + 0.2, which needs 17 significant digits,
    // the smallest subnormal and the largest finite double, so a writer that rounded would fail
    // here.
    EXPECT_EQ(back->d, d) << *json;
  }
}

TEST(JsonCodecTest, ZeroTimeIsUnset) {
  Sample v;
  // Set beforehand so that nullopt afterwards proves the zero time cleared the member; a reader
  // that skipped the key would leave this value in place.
  v.t = Timestamp::FromUnix(1, 0);
  ASSERT_THAT(ReadJson(R"({"t":"0001-01-01T00:00:00Z"})", v), Succeeds());
  EXPECT_EQ(v.t, std::nullopt);
  // The same instant in another offset is the zero time too.
  v.t = Timestamp::FromUnix(1, 0);
  ASSERT_THAT(ReadJson(R"({"t":"0001-01-01T01:00:00+01:00"})", v), Succeeds());
  EXPECT_EQ(v.t, std::nullopt);
  // A nanosecond later is a time.
  ASSERT_THAT(ReadJson(R"({"t":"0001-01-01T00:00:00.000000001Z"})", v), Succeeds());
  EXPECT_NE(v.t, std::nullopt);
}

TEST(JsonCodecTest, RejectsUnreadableRecords) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // The integer cases separate form from range: 1.0 and 1e2 are refused for how they are written,
  // although their values are whole, while 9223372036854775808 is well formed but one above the
  // int64 maximum. Paths in the errors grow with nesting, as in inners[1].n for the second
  // element's member.
  const Case kCases[] = {
      {R"({"s":1})", R"(json: field "s": expected string, got number)"},
      {R"({"i":"1"})", R"(json: field "i": expected integer, got string)"},
      {R"({"i":1.0})", R"(json: field "i": 1.0 is not an int64)"},
      {R"({"i":1e2})", R"(json: field "i": 1e2 is not an int64)"},
      {R"({"i":1E+0})", R"(json: field "i": 1E+0 is not an int64)"},
      {R"({"i":9223372036854775808})",
       R"(json: field "i": 9223372036854775808 is out of range for int64)"},
      {R"({"i":-9223372036854775809})",
       R"(json: field "i": -9223372036854775809 is out of range for int64)"},
      {R"({"u":-1})", R"(json: field "u": -1 is out of range for uint64)"},
      {R"({"u":18446744073709551616})",
       R"(json: field "u": 18446744073709551616 is out of range for uint64)"},
      {R"({"u":0.5})", R"(json: field "u": 0.5 is not a uint64)"},
      {R"({"b":0})", R"(json: field "b": expected bool, got number)"},
      {R"({"d":"1"})", R"(json: field "d": expected number, got string)"},
      {R"({"od":true})", R"(json: field "od": expected number, got bool)"},
      {R"({"t":""})", R"(json: field "t": parse time "": not RFC 3339)"},
      {R"({"t":"2025-12-15 12:00:00Z"})",
       R"(json: field "t": parse time "2025-12-15 12:00:00Z": not RFC 3339)"},
      {R"({"t":1})", R"(json: field "t": expected time string, got number)"},
      {R"({"list":"a"})", R"(json: field "list": expected array, got string)"},
      {R"({"list":["a",1]})", R"(json: field "list[1]": expected string, got number)"},
      {R"({"map":[]})", R"(json: field "map": expected object, got array)"},
      {R"({"map":{"k":false}})", R"(json: field "map.k": expected string, got bool)"},
      {R"({"inner":[]})", R"(json: field "inner": expected object, got array)"},
      {R"({"inner":{"n":"x"}})", R"(json: field "inner.n": expected integer, got string)"},
      {R"({"inners":{}})", R"(json: field "inners": expected array, got object)"},
      {R"({"inners":[{},2]})", R"(json: field "inners[1]": expected object, got number)"},
      {R"({"inners":[{},{"n":0.5}]})", R"(json: field "inners[1].n": 0.5 is not an int64)"},
      {"[]", "json: expected object, got array"},
      {R"("text")", "json: expected object, got string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Sample v;
    // ReadJson fills a copy and assigns it back only on success, so this value must survive every
    // failing case.
    v.s = "untouched";
    EXPECT_THAT(ReadJson(c.json, v), FailsWithText(std::string(c.error)));
    EXPECT_EQ(v.s, "untouched");
  }
}

TEST(JsonCodecTest, RejectsMalformedText) {
  const std::string_view kCases[] = {
      "",
      "{",
      "{\"s\":\"a\"} x",
      "{'s':1}",
      "{\"s\":\"\xff\"}",
      "{\"d\":1e400}",
      "{\"s\":\"a\",}",
      "{\"s\":\"\\ud800\"}",
  };
  for (std::string_view json : kCases) {
    SCOPED_TRACE(json);
    Expected<Sample> v = ParseJson<Sample>(json);
    ASSERT_FALSE(v.has_value());
    EXPECT_THAT(v.error().Text(), StartsWith("json: "));
    // nlohmann::json starts its exception texts with this tag; it must not reach the codec's own
    // messages.
    EXPECT_EQ(v.error().Text().find("[json.exception"), std::string::npos);
  }
  EXPECT_THAT(ParseJson<Sample>("{"),
              FailsWithText("json: parse error at line 1, column 2: syntax error while parsing "
                            "object key - unexpected end of input; expected string literal"));
}

TEST(JsonCodecTest, FirstValueOnly) {
  struct Case {
    std::string_view name;
    std::string_view json;
    // An empty string here means success with s empty, as when the first value is null and nothing
    // is described; only nullopt expects failure.
    std::optional<std::string_view> want_s;  // nullopt: the read fails
  };
  // Bytes after the first complete value have no effect, even a second object or a cut one. A cut
  // inside the first value fails, even right after a complete member, as does input holding no
  // value at all.
  const Case kCases[] = {
      {"value then text", R"({"s":"a"} <html>)", "a"},
      {"value then another value", R"( {"s":"a"}{"s":"b"})", "a"},
      {"value then a cut value", "{\"s\":\"a\"}\n{\"s\":", "a"},
      {"null then text", "null,", ""},
      {"cut inside the value", R"({"s":"a)", std::nullopt},
      {"cut after a member", R"({"s":"a",)", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", " \r\n", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Expected<Sample> v = ParseFirstJson<Sample>(c.json);
    if (!c.want_s) {
      ASSERT_FALSE(v.has_value());
      EXPECT_THAT(v.error().Text(), StartsWith("json: "));
      continue;
    }
    ASSERT_THAT(v, Succeeds());
    EXPECT_EQ(v->s, *c.want_s);
  }
  // The strict readers still refuse what follows.
  EXPECT_FALSE(ParseJson<Sample>(R"({"s":"a"} x)").has_value());
}

// The parser keeps only what the description reads; what it drops must never change the
// outcome: the last of equal keys, the first element of the wrong kind, unknown members
// at every depth.
TEST(JsonCodecTest, DroppedPartsChangeNothing) {
  struct Case {
    std::string_view json;
    std::string_view error;  // empty: the read succeeds
  };
  // Equal keys are tried in both orders: a wrong kind followed by a good value reads, a good value
  // followed by a wrong kind fails. Known names inside the unknown "x" must not count as members.
  // List positions must survive dropping, so errors still name list[1] and inners[1], and the
  // earlier bad element is reported before the later "n":"x".
  const Case kCases[] = {
      {R"({"inner":[1,{"n":1}],"inner":{"n":2,"x":{"inner":{"n":3}}}})", ""},
      {R"({"inner":{"n":2},"inner":["a"]})", R"(json: field "inner": expected object, got array)"},
      {R"({"s":{"s":"x"},"s":"b","list":1,"list":["a",null]})", ""},
      {R"({"list":["a",{"deep":[1]},"b"]})",
       R"(json: field "list[1]": expected string, got object)"},
      {R"({"map":{"a":"1","b":[1],"c":"3"}})",
       R"(json: field "map.b": expected string, got array)"},
      {R"({"inners":[{"n":1,"x":{"n":"x"}},null,{"name":"b","inners":[1]}]})", ""},
      {R"({"inners":[{"n":1},[{"n":2}],{"n":"x"}]})",
       R"(json: field "inners[1]": expected object, got array)"},
      {R"({"i":[1],"s":"x"})", R"(json: field "i": expected integer, got array)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Expected<Sample> v = ParseJson<Sample>(c.json);
    if (c.error.empty()) {
      EXPECT_THAT(v, Succeeds());
    } else {
      EXPECT_THAT(v, FailsWithText(std::string(c.error)));
    }
  }
  // The cases above check only success or failure; this read checks the values. inner.n is 2, not
  // the 3 under "x", and the null element still takes its place between the other two.
  Expected<Sample> v =
      ParseJson<Sample>(R"({"inner":[1],"inner":{"n":2,"x":{"n":3}},"list":1,"list":["a",null],)"
                        R"("inners":[{"n":1,"x":{"n":"x"}},null,{"name":"b","inners":[1]}]})");
  ASSERT_THAT(v, Succeeds());
  EXPECT_EQ(v->inner, (Inner{"", 2}));
  EXPECT_EQ(v->list, (StringList{"a", ""}));
  EXPECT_EQ(v->inners, (std::vector<Inner>{{"", 1}, {}, {"b", 0}}));
}

// One key read two ways keeps everything under it for both readings.
struct TwoWays {
  Inner as_record{};
  std::optional<StringMap> as_map{};
};
// The record asks only for "name" and "n", the map for whatever keys are there, so what the parser
// keeps under "x" must satisfy both: dropping "k" as unknown to the record would lose it from the
// map. The test text has no "n", since the record wants an integer there and the map a string.
void DescribeFields(FieldReader& v, TwoWays& r) {
  v.Field("x", r.as_record);
  v.Field("x", r.as_map);
}

TEST(JsonCodecTest, KeyReadTwoWays) {
  Expected<TwoWays> v = ParseJson<TwoWays>(R"({"x":{"name":"a","k":"v"}})");
  ASSERT_THAT(v, Succeeds());
  EXPECT_EQ(v->as_record.name, "a");
  EXPECT_EQ(v->as_map, (StringMap{{"name", "a"}, {"k", "v"}}));
}

TEST(JsonCodecTest, ErrorTextsQuoteLittle) {
  const std::string kLong(100000, 'x');
  Expected<Sample> cut = ParseJson<Sample>(R"({"s":")" + kLong);
  ASSERT_FALSE(cut.has_value());
  // The opening {"s":" is 6 bytes, so with 100000 more the input ends at column 100007. The quoted
  // excerpt is cut to 64 characters, the quote mark and 63 x, and the time error below likewise
  // quotes 64.
  EXPECT_EQ(cut.error().Text(),
            "json: parse error at line 1, column 100007: syntax error while parsing value - "
            "invalid string: missing closing quote; last read: '\"" +
                std::string(63, 'x') + "...'");
  EXPECT_THAT(ParseJson<Sample>(R"({"t":")" + kLong + R"("})"),
              FailsWithText(R"(json: field "t": parse time ")" + std::string(64, 'x') +
                            R"(...": not RFC 3339)"));
}

TEST(JsonCodecTest, Limits) {
  // The enclosing object counts as a level, so 1000 arrays inside it make 1001 and are refused,
  // while the 999 in just_fits make exactly 1000. The key is unknown to Sample, which shows that
  // the limit also covers members the reader drops.
  std::string deep(kMaxJsonDepth, '[');
  deep += std::string(kMaxJsonDepth, ']');
  EXPECT_THAT(ParseJson<Sample>(R"({"x":)" + deep + "}"),
              FailsWithText("json: nested deeper than 1000 levels"));
  std::string just_fits =
      R"({"x":)" + std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']') + "}";
  EXPECT_THAT(ParseJson<Sample>(just_fits), Succeeds());

  // The byte limit is inclusive: this text is 11 bytes and fails, the one below is exactly 10 and
  // reads.
  EXPECT_THAT(ParseJson<Sample>(R"({"s":"abc"})", 10),
              FailsWithText("json: 11 bytes exceed the limit of 10 bytes"));
  EXPECT_THAT(ParseJson<Sample>(R"({"s":"ab"})", 10), Succeeds());
}

}  // namespace
}  // namespace corvane::protocol
