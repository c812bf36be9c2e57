/*
 * Checks the level parser and the two output forms of the logger by comparing whole records, byte
 * for byte, with expected text held in memory. Each logger test makes a Capture, takes a Logger
 * from Make, writes through it, then reads back what arrived with Records. Expected times come
 * from kNow through the same local-time formatters, so the comparisons do not depend on the
 * machine's time zone. A change to key order, quoting, number form or colour codes therefore shows
 * up here as a text mismatch.
 */
#include "base/log.h"

#include "testing/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

const Timestamp kNow = testing::LogCapture::FixedTime();

// Records in memory, with the threshold, form and colour switch under test.
struct Capture {
  // Call this before Records, which dereferences the pointer filled here. A second call replaces
  // the LogCapture, and the records of the first go with it.
  Logger Make(LogLevel threshold, LogFormat format = LogFormat::kJson, bool color = false) {
    capture = std::make_unique<testing::LogCapture>(threshold, format, color);
    return capture->Log();
  }
  std::vector<std::string> Records() const { return capture->Records(); }

  std::unique_ptr<testing::LogCapture> capture;
};

TEST(LogLevelTest, Parse) {
  struct Case {
    std::string_view text;
    std::optional<LogLevel> level;
  };
  // Numbers may carry one sign and leading zeros, so "007" is 7, kDisabled. 6 parses although no
  // level has that name, because the whole int8_t range counts: 127 and -128 pass, 128 and -129 do
  // not. Surrounding spaces, hex and near-names such as "warning" yield nothing.
  const Case kCases[] = {
      {"trace", LogLevel::kTrace},
      {"DEBUG", LogLevel::kDebug},
      {"Info", LogLevel::kInfo},
      {"WARN", LogLevel::kWarn},
      {"error", LogLevel::kError},
      {"fatal", LogLevel::kFatal},
      {"panic", LogLevel::kPanic},
      {"Disabled", LogLevel::kDisabled},
      {"2", LogLevel::kWarn},
      {"+2", LogLevel::kWarn},
      {"-1", LogLevel::kTrace},
      {"007", LogLevel::kDisabled},
      {"6", static_cast<LogLevel>(6)},
      {"-128", static_cast<LogLevel>(-128)},
      {"127", static_cast<LogLevel>(127)},
      {"128", std::nullopt},
      {"-129", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"verbose", std::nullopt},
      {"warning", std::nullopt},
      {"", std::nullopt},
      {" 2", std::nullopt},
      {"2 ", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"-", std::nullopt},
      {"0x2", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLogLevel(c.text), c.level);
  }
}

TEST(LoggerTest, JsonKeyOrderAndValueForms) {
  Capture capture;
  Logger log = capture.Make(LogLevel::kInfo);
  std::vector<std::string> resolvers = {"192.0.2.53", "fe80::1%eth0"};
  // Fields must come out in call order between "level" and "time", with "message" last. The
  // revision is too large for 32 bits, so it needs Int64; 12345678ns is 12.345678 ms; an empty
  // list prints as [] and is not left out.
  log.Warn()
      .Str("version", "1.2.3")
      .Int64("config_revision", 9000000000)
      .Int("ok", -3)
      .Bool("reachable", false)
      .Dur("latency", 12345678ns)
      .Strs("resolvers", resolvers)
      .Strs("none", {})
      .Err(Error("dial: refused"))
      .Msg("agent starting");
  // Fatal on mismatch, because the next check indexes the first record.
  ASSERT_EQ(capture.Records().size(), 1u);
  EXPECT_EQ(capture.Records()[0],
            R"({"level":"warn","version":"1.2.3","config_revision":9000000000,"ok":-3,)"
            R"("reachable":false,"latency":12.345678,)"
            R"("resolvers":["192.0.2.53","fe80::1%eth0"],"none":[],"error":"dial: refused",)"
            R"("time":")" +
                FormatLocalRFC3339Seconds(kNow) + R"(","message":"agent starting"})" + "\n");
}

TEST(LoggerTest, JsonEscapesKeysValuesAndMessage) {
  Capture capture;
  Logger log = capture.Make(LogLevel::kDebug);
  log.Debug()
      .Str("target", std::string_view("q\"b\\\n\x01\xff\0", 8))
      .Str("caf\xc3\xa9", "\xe2\x80\xa6")
      .Msg("line\tbreak");
  EXPECT_EQ(capture.Records().at(0), R"({"level":"debug","target":"q\"b\\\n\u0001\ufffd\u0000",)"
                                     "\"caf\xc3\xa9\":\"\xe2\x80\xa6\","
                                     R"("time":")" +
                                         FormatLocalRFC3339Seconds(kNow) +
                                         R"(","message":"line\tbreak"})" + "\n");
}

TEST(LoggerTest, DurationsAreMillisecondsInShortestForm) {
  struct Case {
    Duration in;
    std::string_view out;
  };
  // No case may use an exponent: 100ns is 0.0001 and 1h is 3600000. The maximum loses its last
  // digits because doubles near 9.2e12 lie about 0.002 apart, so .775 is enough to name the
  // nearest one.
  const Case kCases[] = {
      {0ns, "0"},        {1ns, "0.000001"},
      {1500us, "1.5"},   {2ms, "2"},
      {-250us, "-0.25"}, {1h, "3600000"},
      {100ns, "0.0001"}, {Duration::max(), "9223372036854.775"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    Capture capture;
    capture.Make(LogLevel::kInfo).Info().Dur("latency", c.in).Msg("m");
    // The closing comma stops a prefix from matching: an expected "2" would otherwise accept 2.5.
    // It is there because "time" follows the fields.
    EXPECT_THAT(capture.Records().at(0),
                ::testing::HasSubstr("\"latency\":" + std::string(c.out) + ","));
  }
}

TEST(LoggerTest, ThresholdDropsLowerRecordsAndDisabledSilencesAll) {
  struct Case {
    std::string_view name;
    LogLevel threshold;
    std::vector<std::string> written;
  };
  const Case kCases[] = {
      {"trace", LogLevel::kTrace, {"trace", "debug", "info", "warn", "error"}},
      {"info", LogLevel::kInfo, {"info", "warn", "error"}},
      {"2 is warn", static_cast<LogLevel>(2), {"warn", "error"}},
      {"6 is above every record", static_cast<LogLevel>(6), {}},
      {"disabled", LogLevel::kDisabled, {}},
      {"below trace", static_cast<LogLevel>(-128), {"trace", "debug", "info", "warn", "error"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    Logger log = capture.Make(c.threshold);
    log.Trace().Msg("trace");
    log.Debug().Msg("debug");
    log.Info().Msg("info");
    log.Warn().Msg("warn");
    log.Error().Msg("error");
    // Both levels lie above several of the thresholds tried, yet nothing may be written: passing
    // the threshold is not enough for a level outside trace to panic.
    log.At(LogLevel::kDisabled).Msg("never");
    log.At(static_cast<LogLevel>(6)).Msg("never");
    std::vector<std::string> messages;
    for (const std::string& r : capture.Records()) {
      messages.push_back(nlohmann::json::parse(r)["message"]);
    }
    EXPECT_EQ(messages, c.written);
  }
}

TEST(LoggerTest, DroppedRecordIsNullAndWrittenRecordOnlyOnce) {
  Capture capture;
  Logger log = capture.Make(LogLevel::kWarn);
  // Records are held in variables here, since a chained call could show neither Enabled nor a
  // second Msg on the same record.
  LogRecord dropped = log.Info();
  EXPECT_FALSE(dropped.Enabled());
  dropped.Str("k", "v").Strs("l", std::vector<std::string>{"a"}).Msg("m");

  LogRecord kept = log.Error();
  EXPECT_TRUE(kept.Enabled());
  kept.Msg("first");
  kept.Msg("second");
  EXPECT_EQ(capture.Records().size(), 1u);
}

TEST(LoggerTest, CopiesShareTheOutput) {
  Capture capture;
  Logger a = capture.Make(LogLevel::kInfo);
  Logger b = a;
  a.Info().Msg("a");
  b.Info().Msg("b");
  EXPECT_EQ(capture.Records().size(), 2u);
}

TEST(LoggerTest, ConsoleFieldsErrorFirstThenSortedAndQuoted) {
  Capture capture;
  Logger log = capture.Make(LogLevel::kDebug, LogFormat::kConsole);
  // "error" is added second but must print first; the others follow sorted by key, not in call
  // order.
  log.Warn()
      .Str("category", "timeout")
      .Err(Error("dial tcp: i/o timeout"))
      .Str("check", "internet_tcp")
      .Str("target", "my host")
      .Str("status", "failed")
      .Msg("check result");
  // A space, quote, backslash, control character or invalid byte brings on quoting; "=", "," and
  // printable UTF-8 do not, and an empty value leaves nothing after "=". The list keeps its JSON
  // form without a second layer of quotes. Sorting is by byte, so "Upper" precedes "backslash".
  log.Debug()
      .Str("plain", "a=b,c")
      .Str("empty", "")
      .Str("quote", "say \"hi\"")
      .Str("backslash", "a\\b")
      .Str("control", "a\tb")
      .Str("utf8", "caf\xc3\xa9")
      .Str("invalid", "\xff")
      .Str("Upper", "sorted before lower case")
      .Int("n", 3)
      .Bool("reachable", true)
      .Dur("latency", 1500us)
      .Strs("resolvers", std::vector<std::string>{"192.0.2.1", "a b"})
      .Msg("fields");
  const std::string clock = FormatLocalClock(kNow);
  EXPECT_THAT(capture.Records(),
              ::testing::ElementsAre(
                  clock + " WRN check result error=\"dial tcp: i/o timeout\" category=timeout "
                          "check=internet_tcp status=failed target=\"my host\"\n",
                  clock + " DBG fields Upper=\"sorted before lower case\" backslash=\"a\\\\b\" "
                          "control=\"a\\tb\" empty= invalid=\"\\xff\" latency=1.5 n=3 plain=a=b,c "
                          "quote=\"say \\\"hi\\\"\" reachable=true "
                          "resolvers=[\"192.0.2.1\",\"a b\"] utf8=\"caf\xc3\xa9\"\n"));
}

TEST(LoggerTest, ConsoleColours) {
  Capture capture;
  Logger log = capture.Make(LogLevel::kTrace, LogFormat::kConsole, /*color=*/true);
  // The error value is wrapped twice, bold inside red, hence two resets after "boom"; other values
  // stay plain. Messages are bold from info upwards but plain for debug and trace, and DBG itself
  // has no colour.
  log.Error().Err(Error("boom")).Str("check", "dns").Msg("spool check");
  log.Debug().Msg("quiet");
  log.Info().Msg("i");
  log.Warn().Msg("w");
  log.Trace().Msg("t");
  const std::string grey = "\x1b[90m" + FormatLocalClock(kNow) + "\x1b[0m";
  EXPECT_THAT(
      capture.Records(),
      ::testing::ElementsAre(grey + " \x1b[31mERR\x1b[0m \x1b[1mspool check\x1b[0m "
                                    "\x1b[36merror=\x1b[0m\x1b[31m\x1b[1mboom\x1b[0m\x1b[0m "
                                    "\x1b[36mcheck=\x1b[0mdns\n",
                             grey + " DBG quiet\n", grey + " \x1b[32mINF\x1b[0m \x1b[1mi\x1b[0m\n",
                             grey + " \x1b[33mWRN\x1b[0m \x1b[1mw\x1b[0m\n",
                             grey + " \x1b[34mTRC\x1b[0m t\n"));
}

}  // namespace
}  // namespace corvane
