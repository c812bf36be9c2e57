#include "base/token.h"

#include "base/errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TokenTest, BackgroundNeverEnds) {
  Token t = Token::Background();
  EXPECT_FALSE(t.Done());
  EXPECT_FALSE(t.Deadline().has_value());
  EXPECT_FALSE(t.Err().has_value());
  EXPECT_TRUE(t.SleepFor(milliseconds(1)));
}

TEST(TokenTest, CancelEndsTokenAndChildrenWithReason) {
  CancelSource root;
  CancelSource child(root.token(), seconds(60));
  CancelSource grandchild(child.token());
  root.Cancel();
  for (const Token& t : {root.token(), child.token(), grandchild.token()}) {
    EXPECT_TRUE(t.Done());
    ASSERT_TRUE(t.Err().has_value());
    EXPECT_TRUE(Is(*t.Err(), ErrCancelled));
  }
}

TEST(TokenTest, ChildEndingLeavesParentAlone) {
  CancelSource root;
  { CancelSource child(root.token(), milliseconds(1)); }
  EXPECT_FALSE(root.token().Done());
}

TEST(TokenTest, DeadlinePassesWithoutAnyoneAsking) {
  CancelSource source(Token::Background(), milliseconds(20));
  std::atomic<bool> fired{false};
  CancelCallback cb = source.token().OnCancel([&] { fired = true; });
  // The timer thread ends the token; nobody polls Done() here.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(fired);
  EXPECT_TRUE(Is(*source.token().Err(), ErrDeadlineExceeded));
}

TEST(TokenTest, ChildDeadlineIsClampedToParent) {
  CancelSource parent(Token::Background(), seconds(1));
  CancelSource child(parent.token(), seconds(60));
  EXPECT_EQ(child.token().Deadline(), parent.token().Deadline());
  CancelSource shorter(parent.token(), milliseconds(10));
  EXPECT_LT(*shorter.token().Deadline(), *parent.token().Deadline());
}

TEST(TokenTest, ChildOfEndedParentIsBornEnded) {
  CancelSource parent;
  parent.Cancel();
  CancelSource child(parent.token(), seconds(5));
  EXPECT_TRUE(child.token().Done());
  EXPECT_TRUE(Is(*child.token().Err(), ErrCancelled));
}

TEST(TokenTest, SleepEndsEarlyOnCancel) {
  CancelSource source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    source.Cancel();
  });
  EXPECT_FALSE(source.token().SleepFor(seconds(60)));
}

TEST(TokenTest, SleepEndsAtDeadline) {
  CancelSource source(Token::Background(), milliseconds(20));
  EXPECT_FALSE(source.token().SleepFor(seconds(60)));
  EXPECT_TRUE(Is(*source.token().Err(), ErrDeadlineExceeded));
}

TEST(TokenTest, CallbackOnEndedTokenRunsAtOnce) {
  CancelSource source;
  source.Cancel();
  bool ran = false;
  CancelCallback cb = source.token().OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(TokenTest, DeregisteredCallbackNeverRuns) {
  CancelSource source;
  bool ran = false;
  {
    CancelCallback cb = source.token().OnCancel([&] { ran = true; });
  }
  source.Cancel();
  EXPECT_FALSE(ran);
}

TEST(TokenTest, DeregistrationWaitsForARunningCallback) {
  CancelSource source;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  CancelCallback cb = source.token().OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(milliseconds(50));
    finished = true;
  });
  std::jthread canceller([&] { source.Cancel(); });
  while (!started) std::this_thread::yield();
  cb.Reset();
  EXPECT_TRUE(finished) << "what the callback touches may be released after Reset()";
}

TEST(TokenTest, WaitUntilWakesOnPredicateCancelAndTime) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  {  // predicate
    CancelSource source;
    std::jthread notifier([&] {
      std::this_thread::sleep_for(milliseconds(10));
      std::lock_guard<std::mutex> lock(mu);
      ready = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(source.token().WaitUntil(lock, cv, std::nullopt, [&] { return ready; }));
  }
  ready = false;
  {  // cancellation
    CancelSource source;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(milliseconds(10));
      source.Cancel();
    });
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_FALSE(source.token().WaitUntil(lock, cv, std::nullopt, [&] { return ready; }));
    EXPECT_TRUE(source.token().Done());
  }
  {  // time limit
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_FALSE(Token::Background().WaitUntil(lock, cv, MonoNow() + milliseconds(10),
                                               [&] { return ready; }));
  }
  {  // ended before the wait, or by the predicate on the waiting thread: no wait at all
    CancelSource ended;
    ended.Cancel();
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_FALSE(ended.token().WaitUntil(lock, cv, std::nullopt, [&] { return ready; }));
    CancelSource source;
    EXPECT_FALSE(source.token().WaitUntil(lock, cv, std::nullopt, [&] {
      source.Cancel();
      return false;
    }));
    EXPECT_TRUE(lock.owns_lock());
  }
}

TEST(TokenTest, ConcurrentCancelAndRegistration) {
  for (int round = 0; round < 50; ++round) {
    CancelSource root;
    std::atomic<int> runs{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        CancelSource child(root.token(), milliseconds(5));
        CancelCallback cb = child.token().OnCancel([&] { runs++; });
        child.token().SleepFor(milliseconds(1));
      });
    }
    root.Cancel();
    threads.clear();
    EXPECT_LE(runs.load(), 4);
  }
}

// The deadline thread may be anywhere in its work when the process exits, here in a
// callback that takes its time; exit must not wait for it. Joining it from an exit handler
// deadlocked test programs at their end under Wine now and then.
TEST(TokenDeathTest, ExitDoesNotWaitForTheDeadlineThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static const std::thread::id main_thread = std::this_thread::get_id();
        static std::atomic<bool> ended{false};
        // Reachable until the end, so that leak checkers have nothing to report.
        static auto* source = new CancelSource(Token::Background(), milliseconds(200));
        static auto* busy = new CancelCallback(source->token().OnCancel([] {
          ended = true;
          // Only the deadline thread takes its time (a deadline already passed would run
          // the callback here, at once).
          if (std::this_thread::get_id() != main_thread) {
            std::this_thread::sleep_for(std::chrono::hours(1));
          }
        }));
        (void)busy;
        while (!ended) std::this_thread::sleep_for(milliseconds(1));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
