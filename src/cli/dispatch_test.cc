/*
 * Drives Dispatch in process, with string streams in place of standard output and error, and
 * compares the exit code and both texts. The cases are usage, version, help requests and refused
 * command lines, so `run` and `serial` return before they resolve a data directory.
 */
#include "cli/commands.h"
#include "cli/usage.h"
#include "version/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace corvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Io holds references to the two local streams, so their texts are copied into the Outcome before
// they go out of scope.
Outcome RunWith(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = Dispatch(args, {out, err});
  return {code, out.str(), err.str()};
}

TEST(DispatchTest, UsageAndUnknownCommands) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string usage(kUsage);
  // Only the first argument decides on help, so `--help extra` still exits 0. `-help` is a help
  // request to FlagSet but not to Dispatch, which reports it as an unknown command.
  const Case kCases[] = {
      {"no arguments", {}, 2, "", usage},
      {"help", {"help"}, 0, usage, ""},
      {"-h", {"-h"}, 0, usage, ""},
      {"--help", {"--help", "extra"}, 0, usage, ""},
      {"capitalised", {"Run"}, 2, "", "corvane-agent: unknown command \"Run\"\n\n" + usage},
      {"quoted", {"a\"b"}, 2, "", "corvane-agent: unknown command \"a\\\"b\"\n\n" + usage},
      {"-help is not top-level help",
       {"-help"},
       2,
       "",
       "corvane-agent: unknown command \"-help\"\n\n" + usage},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunWith(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(DispatchTest, UsageTextIsExact) {
  EXPECT_THAT(std::string(kUsage),
              StartsWith("corvane-agent \xe2\x80\x94 Corvane network-monitoring agent\n\n"));
  EXPECT_EQ(kUsage.back(), '\n');
}

// The extra words pass because Parse stops at the first argument that is not a flag and cmdVersion
// does not look at Rest.
TEST(DispatchTest, VersionPrintsFourLines) {
  Outcome o = RunWith({"version", "extra", "words"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  std::string expected = "corvane-agent " + std::string(version::Version) + "\n" +
                         "  commit:   " + std::string(version::Commit) + "\n" +
                         "  built:    " + std::string(version::Date) + "\n" +
                         "  platform: " + std::string(version::OS) + "/" +
                         std::string(version::Arch) + " (" + std::string(version::Toolchain) +
                         ")\n";
  EXPECT_EQ(o.out, expected);
}

// The report shows the flag with one dash however it was typed.
TEST(DispatchTest, VersionHasNoFlags) {
  Outcome o = RunWith({"version", "--data-dir", "x"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("flag provided but not defined: -data-dir\nUsage of version:\n"));
}

// Help for a sub-command exits 2, unlike top-level help, because the commands treat every outcome
// but kParsed alike. In the listing of `run`, `--data-dir` comes first by name order.
TEST(DispatchTest, SubcommandHelpListsFlagsAndExits2) {
  Outcome run = RunWith({"run", "-h"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, StartsWith("Usage of run:\n  --data-dir string\n"));
  EXPECT_THAT(run.err, HasSubstr("  --server string\n"));
  EXPECT_THAT(run.err, HasSubstr("  --verbose\n"));
  EXPECT_THAT(run.err, HasSubstr(std::string(version::DefaultServerURL)));

  for (std::string command : {"serial", "check"}) {
    SCOPED_TRACE(command);
    Outcome o = RunWith({command, "--help"});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Usage of " + command +
                         ":\n  --data-dir string\n        agent data directory (default "
                         "\"./.corvane\"; env CORVANE_DATA_DIR)\n");
  }
}

}  // namespace
}  // namespace corvane::cli
