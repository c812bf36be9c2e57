/*
 * Pins down how error chains behave: the text that wrapping builds, what Is and As find below the
 * outermost error, and which error decides IsTimeout. The errors are made directly from codes,
 * sentinels and text, so no system call has to fail first. The last test covers the matchers for
 * Expected values.
 */
#include "base/error.h"

#include "base/errors.h"
#include "testing/error_matchers.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// A typed detail for the tests; the error holds it in a std::any, so As finds it by this exact
// type.
struct DnsFailure {
  bool not_found;
};

TEST(ErrorTest, WrapAddsContextAndKeepsCauseFindable) {
  Error cause = Error::FromErrno(ENOENT, "open /x/spool.db");
  Error err = Wrap(Wrap(cause, "open spool"), "start agent");
  EXPECT_EQ(err.Text(), "start agent: open spool: open /x/spool.db: no such file or directory");
  EXPECT_TRUE(Is(err, std::errc::no_such_file_or_directory));
  EXPECT_TRUE(Is(err, ErrNotExist));  // the sentinel stands for ENOENT too
  EXPECT_FALSE(Is(err, ErrUnsupported));
}

TEST(ErrorTest, FormattedCauseIsNotInTheChain) {
  // "%w: unprivileged ICMP unavailable: %v": the sentinel is the cause, the reason only text.
  Error reason = Error::FromErrno(EACCES, "socket");
  // The outer error has neither sentinel nor code of its own, so Is succeeds one step in, at the
  // cause.
  Error err = Error::WithCause(
      fmt::format("{}: unprivileged ICMP unavailable: {}", Error(ErrUnsupported), reason),
      ErrUnsupported);
  EXPECT_EQ(err.Text(),
            "unsupported on this platform: unprivileged ICMP unavailable: socket: "
            "permission denied");
  EXPECT_TRUE(Is(err, ErrUnsupported));
  EXPECT_FALSE(Is(err, std::errc::permission_denied));
}

TEST(ErrorTest, SentinelsMatchByIdentityNotText) {
  // Built from text alone, so its sentinel pointer is null and the equal wording counts for
  // nothing.
  Error lookalike("unsupported on this platform");
  EXPECT_FALSE(Is(lookalike, ErrUnsupported));
  EXPECT_TRUE(Is(Wrap(ErrUnsupported, "default route"), ErrUnsupported));
  EXPECT_FALSE(Is(Error(ErrCancelled), ErrDeadlineExceeded));
}

TEST(ErrorTest, AsFindsTheFirstDetailInTheChain) {
  // Both wraps have an empty detail, so As passes over them and returns a pointer into the
  // innermost error, which `err` keeps alive.
  Error inner = Error::WithDetail("lookup x: no such host", DnsFailure{true});
  Error err = Wrap(Wrap(inner, "dns"), "check");
  const DnsFailure* dns = As<DnsFailure>(err);
  ASSERT_NE(dns, nullptr);
  EXPECT_TRUE(dns->not_found);
  EXPECT_EQ(As<DnsFailure>(Error("plain")), nullptr);
}

TEST(ErrorTest, TimeoutIsAnsweredByTheOutermostErrorThatKnows) {
  // EAGAIN alone would answer no; IsTimeout reads the mark before the code of the same error.
  const Error marked = Error::FromErrno(EAGAIN, "read").MarkTimeout(true);
  const Error etimedout = Error::FromErrno(ETIMEDOUT, "connect");
  struct Case {
    std::string_view name;
    Error err;
    bool timeout;
  };
  // Wrap sets no mark and no code, so the walk goes on to the cause; in the second case the mark
  // sits on the wrap itself and ends the walk there.
  const Case cases[] = {
      {"marked, under a wrap", Wrap(marked, "ping"), true},
      {"a mark outside overrides one inside", Wrap(marked, "ping").MarkTimeout(false), false},
      {"deadline exceeded", Wrap(ErrDeadlineExceeded, "connect"), true},
      {"a cancel is no timeout", Wrap(ErrCancelled, "connect"), false},
      {"the system's timed out", Wrap(etimedout, "dial"), true},
      {"another system code", Error::FromErrno(ECONNREFUSED, "connect"), false},
      {"a system code marked otherwise", etimedout.MarkTimeout(false), false},
      {"nothing knows", Wrap(Error("plain"), "x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTimeout(c.err), c.timeout);
  }
}

TEST(ErrorTest, MatchersReportTheError) {
  // The sentinel has to be found through the wrap, while the text compared is the whole outer one.
  Expected<int> failed = Unexpected(Wrap(ErrUnsupported, "route"));
  EXPECT_THAT(failed, testing::FailsWith(ErrUnsupported));
  EXPECT_THAT(failed, testing::FailsWithText("route: unsupported on this platform"));
  EXPECT_THAT(Expected<int>(3), testing::Succeeds());
}

}  // namespace
}  // namespace corvane
