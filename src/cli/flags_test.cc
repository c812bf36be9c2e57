/*
 * Runs a table of command lines through a small set with one string and one boolean flag, and
 * checks the outcome, both values and either the leftover arguments or the whole error text. The
 * values are compared after failures too, since Parse keeps what it stored before it stopped.
 */
#include "cli/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace corvane::cli {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

struct Case {
  std::string_view name;
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string dir;  // value of --dir after parsing
  bool verbose;     // value of --verbose after parsing
  // Compared only when the outcome is kParsed.
  std::vector<std::string> rest;
  std::string first_err_line;  // what the report names; empty for none
};

TEST(FlagSetTest, Parsing) {
  using O = FlagSet::Outcome;
  // `--dir -v` stores `-v`, because a string flag takes the next argument as it is, while
  // `-verbose false` leaves `false` in the rest, because a boolean takes a value only after `=`.
  // `--dir a -help` ends as a help request with `a` already stored.
  const Case kCases[] = {
      {"nothing", {}, O::kParsed, "", false, {}, ""},
      {"one dash, next arg", {"-dir", "x"}, O::kParsed, "x", false, {}, ""},
      {"two dashes, equals", {"--dir=x=y"}, O::kParsed, "x=y", false, {}, ""},
      {"value may start with a dash", {"--dir", "-v"}, O::kParsed, "-v", false, {}, ""},
      {"empty value", {"--dir="}, O::kParsed, "", false, {}, ""},
      {"last one wins", {"--dir", "a", "-dir", "b"}, O::kParsed, "b", false, {}, ""},
      {"bool by name", {"--verbose"}, O::kParsed, "", true, {}, ""},
      {"bool with value", {"-verbose=false"}, O::kParsed, "", false, {}, ""},
      {"bool with T", {"-verbose=T"}, O::kParsed, "", true, {}, ""},
      {"bool takes no next arg", {"-verbose", "false"}, O::kParsed, "", true, {"false"}, ""},
      {"stops at non-flag", {"x", "--dir", "y"}, O::kParsed, "", false, {"x", "--dir", "y"}, ""},
      {"stops after --", {"--", "--dir", "y"}, O::kParsed, "", false, {"--dir", "y"}, ""},
      {"single dash is an argument",
       {"-", "--verbose"},
       O::kParsed,
       "",
       false,
       {"-", "--verbose"},
       ""},
      {"undefined", {"--nope"}, O::kError, "", false, {}, "flag provided but not defined: -nope"},
      {"missing value", {"--dir"}, O::kError, "", false, {}, "flag needs an argument: -dir"},
      {"bad bool",
       {"--verbose=yes"},
       O::kError,
       "",
       false,
       {},
       "invalid boolean value \"yes\" for -verbose"},
      {"three dashes", {"---dir", "x"}, O::kError, "", false, {}, "bad flag syntax: ---dir"},
      {"empty name", {"-=x"}, O::kError, "", false, {}, "bad flag syntax: -=x"},
      {"-h", {"-h"}, O::kHelp, "", false, {}, ""},
      {"-help", {"--dir", "a", "-help"}, O::kHelp, "a", false, {}, ""},
      {"--help", {"--help"}, O::kHelp, "", false, {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new set for each case: values persist in a FlagSet, so a shared one would carry `dir` from
    // one row into the next.
    FlagSet flags("test");
    // Both references are taken before Parse and read after it, so the checks also cover that they
    // stay tied to the stored values.
    std::string& dir = flags.String("dir", "a directory");
    bool& verbose = flags.Bool("verbose", "say more");
    std::ostringstream err;
    EXPECT_EQ(flags.Parse(c.args, err), c.outcome);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(verbose, c.verbose);
    if (c.outcome == O::kParsed) {
      EXPECT_THAT(flags.Rest(), ElementsAreArray(c.rest));
      EXPECT_EQ(err.str(), "");
      continue;
    }
    std::string listing =
        "Usage of test:\n  --dir string\n        a directory\n"
        "  --verbose\n        say more\n";
    // A help request has no problem line, so its report is the listing alone.
    std::string expected = c.first_err_line.empty() ? listing : c.first_err_line + "\n" + listing;
    EXPECT_EQ(err.str(), expected);
  }
}

}  // namespace
}  // namespace corvane::cli
