// Real signals, delivered to this process.
#include "base/termination.h"
#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane {
namespace {

using ::corvane::testing::Succeeds;

// Waits for the token to end; a generous bound only keeps a broken capture from hanging.
bool EndsSoon(const Token& token) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  return token.WaitUntil(lock, cv, MonoNow() + std::chrono::seconds(30),
                         [&] { return token.Done(); });
}

// With a null new action, sigaction only reads the current one, so the check changes nothing.
bool HandlerIsDefault(int sig) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(TerminationPosixTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // An uncaught SIGINT or SIGTERM would end the test process, so each round first makes sure
    // that the previous one left the default in place.
    ASSERT_TRUE(HandlerIsDefault(sig));
    auto capture = CaptureTermination();
    ASSERT_THAT(capture, Succeeds());
    ASSERT_EQ(::raise(sig), 0);
    // The handler has run when raise returns, but the token is cancelled on the capture's own
    // thread, hence the wait.
    EXPECT_TRUE(EndsSoon((*capture)->token()));
    ASSERT_EQ(::raise(sig), 0);  // the process lives on
    // The other signal must be absorbed too, whichever came first.
    ASSERT_EQ(::raise(sig == SIGINT ? SIGTERM : SIGINT), 0);
    capture->reset();
    EXPECT_TRUE(HandlerIsDefault(SIGINT));
    EXPECT_TRUE(HandlerIsDefault(SIGTERM));
  }
}

TEST(TerminationPosixTest, SignalsOfAnEarlierCaptureDoNotCancelTheNext) {
  {
    // The scope releases this capture before the next starts, as two cannot live together. Both
    // use the same process-wide pipe, but each has its own cancel source.
    auto capture = CaptureTermination();
    ASSERT_THAT(capture, Succeeds());
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(EndsSoon((*capture)->token()));
  }
  auto next = CaptureTermination();
  ASSERT_THAT(next, Succeeds());
  EXPECT_FALSE((*next)->token().Done());
}

}  // namespace
}  // namespace corvane
