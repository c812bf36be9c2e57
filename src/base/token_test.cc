/*
 * Exercises tokens, their sources, callbacks and timed waits, partly on the host's clock with
 * short real delays and partly on a fake clock that moves only when a test advances it. The fake
 * clock tests with a second thread share one order: start the waiting thread, let WaitForWaiters
 * see its timer, then advance or cancel, join, and read the result. Advancing earlier could move
 * the time before the waiter had computed its limit, and the wait would then never end. Threads
 * are declared after the sources they use, so they are joined before those sources are destroyed.
 */
#include "base/token.h"

#include "base/errors.h"
#include "testing/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace corvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeClock;

// Against hangs only: a fake clock's waits settle in microseconds.
constexpr Duration kSettle = std::chrono::seconds(30);

TEST(TokenTest, BackgroundNeverEnds) {
  Token t = Token::Background();
  EXPECT_FALSE(t.Done());
  EXPECT_FALSE(t.Deadline().has_value());
  EXPECT_FALSE(t.Err().has_value());
  EXPECT_TRUE(t.SleepFor(milliseconds(1)));
}

TEST(TokenTest, CancelEndsTokenAndChildrenWithReason) {
  CancelSource root;
  // The child has a time limit of its own, yet it must report ErrCancelled: the link to the parent
  // passes on the parent's reason.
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
  // The child's destructor removes its link from the parent and ends only its own state.
  EXPECT_FALSE(root.token().Done());
}

TEST(TokenTest, DeadlinePassesWithoutAnyoneAsking) {
  CancelSource source(Token::Background(), milliseconds(20));
  std::atomic<bool> fired{false};
  CancelCallback cb = source.token().OnCancel([&] { fired = true; });
  // The timer thread ends the token; nobody polls Done() here.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(milliseconds(10));
  // The loop allows 500 rounds of 10 ms, at least 5 s, for a 20 ms deadline, and stops as soon as
  // the flag is set.
  EXPECT_TRUE(fired);
  EXPECT_TRUE(Is(*source.token().Err(), ErrDeadlineExceeded));
}

TEST(TokenTest, ChildDeadlineIsClampedToParent) {
  CancelSource parent(Token::Background(), seconds(1));
  CancelSource child(parent.token(), seconds(60));
  // The parent's time point is taken over as it is, so the two deadlines are exactly equal and not
  // merely close.
  EXPECT_EQ(child.token().Deadline(), parent.token().Deadline());
  CancelSource shorter(parent.token(), milliseconds(10));
  EXPECT_LT(*shorter.token().Deadline(), *parent.token().Deadline());
}

TEST(TokenTest, ChildOfEndedParentIsBornEnded) {
  CancelSource parent;
  parent.Cancel();
  // Registering on an ended parent runs the link at once, so the child ends inside its constructor
  // with the parent's reason, long before its own 5 s.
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
  // A sleep reports whether the token is still live afterwards, so reaching the token's own
  // deadline counts as cut short.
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
  // The callback has started, so it is no longer in the map and Reset() has to wait until it
  // returns. Without that wait, finished would still be false, as it is set only after the 50 ms
  // sleep.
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
      // The waiter checks the predicate while holding mu, so changing ready under it leaves no gap
      // between that check and the wait in which the notification could be lost.
      std::lock_guard<std::mutex> lock(mu);
      ready = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(source.token().WaitUntil(lock, cv, std::nullopt, [&] { return ready; }));
  }
  // Needs no lock: the notifier was joined at the end of the block above.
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
    // The cancel runs the wait's own wake-up callback on this thread, which already holds mu. That
    // callback returns without locking when it finds itself on the waiting thread; otherwise it
    // would deadlock.
    EXPECT_FALSE(source.token().WaitUntil(lock, cv, std::nullopt, [&] {
      source.Cancel();
      return false;
    }));
    // The wait releases the mutex while it drops its timer and callback, and must hold it again on
    // return.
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
        // The cancel of the root, the 5 ms deadline and the registration race here. Whichever
        // wins, a token ends once, so each of the four callbacks runs at most once. It may also
        // not run, since cb is deregistered before child is destroyed.
        CancelCallback cb = child.token().OnCancel([&] { runs++; });
        child.token().SleepFor(milliseconds(1));
      });
    }
    root.Cancel();
    // Joins the threads, so the count is final when it is read.
    threads.clear();
    EXPECT_LE(runs.load(), 4);
  }
}

TEST(TokenTest, DeadlineOnAFakeClockEndsTheTokenInsideAdvance) {
  FakeClock clock;
  CancelSource root(clock);
  CancelSource limited(root.token(), seconds(10));
  CancelSource child(limited.token());  // inherits the clock and the deadline
  EXPECT_EQ(&child.token().clock(), &clock);
  EXPECT_EQ(child.token().Deadline(), clock.Now() + seconds(10));

  std::thread::id ran_on;
  CancelCallback cb = child.token().OnCancel([&] { ran_on = std::this_thread::get_id(); });
  // Stops at 9.999 s of the 10 s limit, to show that the token is live with 1 ms left and ends
  // exactly when the clock reaches the deadline.
  clock.Advance(seconds(9) + milliseconds(999));
  EXPECT_FALSE(child.token().Done());
  EXPECT_EQ(child.token().Remaining(), milliseconds(1));
  clock.Advance(milliseconds(1));
  // The fake clock fires timers on the thread that advances it, which is why ran_on needs no
  // synchronisation.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  for (const Token& t : {limited.token(), child.token()}) {
    EXPECT_TRUE(t.Done());
    EXPECT_TRUE(Is(*t.Err(), ErrDeadlineExceeded));
    EXPECT_EQ(t.Remaining(), Duration::zero());
  }
  EXPECT_FALSE(root.token().Done());
  // No deadline is nullopt, unlike the zero of a deadline that has passed.
  EXPECT_EQ(root.token().Remaining(), std::nullopt);
}

TEST(TokenTest, SleepOnAFakeClockWakesWhenAdvancePassesIt) {
  FakeClock clock;
  CancelSource root(clock);
  std::atomic<int> woke{-1};
  std::jthread sleeper([&] { woke = root.token().SleepFor(seconds(10)) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForWaiters(1, kSettle));
  clock.Advance(seconds(9));
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(seconds(1));
  EXPECT_EQ(clock.Waiters(), 0u) << "a fired wait leaves the count before Advance returns";
  // Advance() only wakes the sleeper; the result is certain to be stored once its thread has been
  // joined.
  sleeper.join();
  EXPECT_EQ(woke, 1);

  // The token's deadline cuts a longer sleep short; so does a cancel.
  CancelSource limited(root.token(), seconds(5));
  std::jthread cut([&] { woke = limited.token().SleepFor(seconds(60)) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForWaiters(1, kSettle));
  clock.Advance(seconds(5));
  cut.join();
  EXPECT_EQ(woke, 0);
  // A time reached already ends a sleep at once, with no Advance() to fire its timer.
  EXPECT_TRUE(root.token().SleepFor(Duration::zero()));
  EXPECT_TRUE(root.token().SleepUntil(clock.Now() - seconds(1)));
  std::jthread cancelled([&] { woke = root.token().SleepUntil(clock.Now() + seconds(1)) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForWaiters(1, kSettle));
  // The clock stands still here, so the remaining second cannot pass and only the cancel can end
  // the sleep.
  root.Cancel();
  cancelled.join();
  EXPECT_EQ(woke, 0);
}

TEST(TokenTest, WaitUntilOnAFakeClock) {
  FakeClock clock;
  CancelSource root(clock);
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  {  // the time limit is on the token's clock, not the host's
    std::atomic<int> got{-1};
    std::jthread waiter([&] {
      std::unique_lock<std::mutex> lock(mu);
      // The limit is computed on this thread from the clock's present time, so the clock may move
      // only after the wait's timer has been seen.
      got = root.token().WaitUntil(lock, cv, clock.Now() + seconds(30), [&] { return ready; });
    });
    ASSERT_TRUE(clock.WaitForWaiters(1, kSettle));
    clock.Advance(seconds(30));
    waiter.join();
    EXPECT_EQ(got, 0);
  }
  {  // a wait bounded only by the token's deadline counts as a waiter, and ends with it
    CancelSource limited(root.token(), seconds(3));
    std::atomic<int> got{-1};
    std::jthread waiter([&] {
      std::unique_lock<std::mutex> lock(mu);
      got = limited.token().WaitUntil(lock, cv, std::nullopt, [&] { return ready; });
    });
    ASSERT_TRUE(clock.WaitForWaiters(1, kSettle));
    clock.Advance(seconds(3));
    waiter.join();
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(limited.token().Done());
  }
  {  // the predicate still ends it, and its timer goes with it
    std::atomic<int> got{-1};
    std::jthread waiter([&] {
      std::unique_lock<std::mutex> lock(mu);
      got = root.token().WaitUntil(lock, cv, clock.Now() + seconds(30), [&] { return ready; });
    });
    ASSERT_TRUE(clock.WaitForWaiters(1, kSettle));
    {
      std::lock_guard<std::mutex> lock(mu);
      ready = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_EQ(got, 1);
    // The clock was not advanced, so the 30 s timer never fired; the wait cancelled it before
    // returning.
    EXPECT_EQ(clock.Waiters(), 0u);
  }
}

TEST(TokenTest, LimitsBeyondTheClockRangeAreNoOverflow) {
  FakeClock clock;
  CancelSource root(clock);
  CancelSource forever(root.token(), Duration::max());
  // The limit saturates. A sum that wrapped round would lie in the past, and the token would be
  // born ended.
  EXPECT_EQ(forever.token().Deadline(), MonoTime::max());
  clock.Advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_FALSE(forever.token().Done());
  // With 100 years gone and more than 150 left, the deadline must have been over 250 years away at
  // the start.
  EXPECT_GT(*forever.token().Remaining(), std::chrono::hours(24 * 365 * 150));

  // The same on the host's clock: the timer thread never waits for an unrepresentable time.
  CancelSource real_forever(Token::Background(), Duration::max());
  EXPECT_FALSE(real_forever.token().Done());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(10));
    real_forever.Cancel();
  });
  // The end of this sleep saturates as well, so only the cancel after 10 ms can end it.
  EXPECT_FALSE(real_forever.token().SleepFor(Duration::max()));
}

TEST(TokenTest, WallClockOfAFakeClock) {
  FakeClock clock(Timestamp::FromUnix(1'000, 0));
  clock.Advance(seconds(5));
  EXPECT_EQ(clock.WallNow(), Timestamp::FromUnix(1'005, 0));
  const MonoTime mono = clock.Now();
  clock.SetWall(Timestamp::FromUnix(50, 0));  // set back, as a time correction can
  // Setting the wall time back must not move the monotonic time, or deadlines would shift with it.
  // The wall time then runs on from its new value, 50 s plus 1 s giving 51 s.
  EXPECT_EQ(clock.Now(), mono);
  clock.Advance(seconds(1));
  EXPECT_EQ(clock.WallNow(), Timestamp::FromUnix(51, 0));
}

TEST(TokenTest, TokenErrorSaysWhyWithContext) {
  FakeClock clock;
  CancelSource cancelled(clock);
  cancelled.Cancel();
  CancelSource root(clock);
  CancelSource expired(root.token(), seconds(1));
  // Reaches the 1 s deadline exactly, so expired ends inside this call.
  clock.Advance(seconds(1));
  CancelSource live(clock);

  struct Case {
    std::string_view name;
    Token token;
    const Sentinel& want;
    bool timeout;
    std::string_view text;
  };
  const Case cases[] = {
      {"cancelled", cancelled.token(), ErrCancelled, false, "connect x: operation cancelled"},
      {"deadline", expired.token(), ErrDeadlineExceeded, true, "connect x: deadline exceeded"},
      {"not ended", live.token(), ErrCancelled, false, "connect x: operation cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = TokenError(c.token, "connect x");
    EXPECT_TRUE(Is(err, c.want));
    EXPECT_EQ(IsTimeout(err), c.timeout);
    EXPECT_EQ(err.Text(), c.text);
    // Without a context the text is the reason's own, with no prefix.
    EXPECT_EQ(TokenError(c.token).Text(), c.want.text);
  }
}

// The deadline thread may be anywhere in its work when the process exits, here in a
// callback that takes its time; exit must not wait for it. Joining it from an exit handler
// deadlocked test programs at their end under Wine now and then.
TEST(TokenDeathTest, ExitDoesNotWaitForTheDeadlineThread) {
  // This style runs the test program afresh for the child process. A plain fork would copy only
  // the calling thread, so a timer thread started by an earlier test would be missing there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static const std::thread::id main_thread = std::this_thread::get_id();
        static std::atomic<bool> ended{false};
        // Reachable until the end, so that leak checkers have nothing to report.
        static auto* source = new CancelSource(Token::Background(), milliseconds(200));
        static auto* busy = new CancelCallback(source->token().OnCancel([] {
          // Set before the long sleep, so the main thread calls exit while the callback is still
          // running.
          ended = true;
          // Only the deadline thread takes its time (a deadline already passed would run
          // the callback here, at once).
          if (std::this_thread::get_id() != main_thread) {
            // Far longer than a test run may take, so an exit that waited for this thread would
            // show as a hang.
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
