/*
 * Checks the single-slot wake-up and the task group that runs work on threads. Waits use either a
 * deadline already reached, so that nothing sleeps, or one an hour away that a kick or a cancel
 * must cut short. A lost wake-up would therefore show as a hang.
 */
#include "app/internal/upload_kick.h"

#include "app/internal/task_group.h"
#include "testing/error_matchers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace corvane::app {
namespace {

TEST(UploadKickTest, RequestsWhileOnePendsCollapseIntoOne) {
  UploadKick kick;
  const Token background = Token::Background();
  kick.Kick();
  kick.Kick();
  kick.Kick();
  EXPECT_TRUE(kick.Wait(background, MonoNow()));
  // The three requests above were one: the next wait runs out without one.
  EXPECT_FALSE(kick.Wait(background, MonoNow()));
  EXPECT_FALSE(kick.Pending());
}

TEST(UploadKickTest, AKickFromAnotherThreadEndsAWaitAndSoDoesTheToken) {
  UploadKick kick;
  std::jthread sender([&] { kick.Kick(); });
  // Either order of the two threads passes: a kick that comes before the wait leaves the request
  // pending, and a later one notifies the waiter.
  EXPECT_TRUE(kick.Wait(Token::Background(), MonoNow() + std::chrono::hours(1)));

  CancelSource source;
  std::jthread canceller([&] { source.Cancel(); });
  // The wait before took the only request, so just the cancelled token can end this one, and it
  // reports false.
  EXPECT_FALSE(kick.Wait(source.token(), MonoNow() + std::chrono::hours(1)));
}

TEST(TaskGroupTest, CountsRunningTasksAndWaitsForThem) {
  TaskGroup tasks;
  CancelSource source;
  std::atomic<int> ended = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(tasks.Spawn(source.token(),
                            [&](const Token& t) {
                              t.SleepFor(std::chrono::hours(1));
                              ended.fetch_add(1);
                            }),
                testing::Succeeds());
  }
  // Each task sleeps until the cancel below, so none can have ended by now, however the threads
  // are scheduled.
  EXPECT_EQ(tasks.Running(), 3);
  EXPECT_EQ(tasks.Threads(), 3u);
  source.Cancel();
  tasks.Wait();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(tasks.Running(), 0);
  EXPECT_EQ(tasks.Threads(), 0u);
}

// The system may have no thread to give: that is an error to report, not the end of the
// process.
TEST(TaskGroupTest, AThreadThatCannotStartIsAnError) {
  // The group takes its way of starting threads as an argument; this one throws as std::jthread
  // does when the system is out of threads.
  TaskGroup tasks([](std::function<void()>) -> std::jthread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no thread");
  });
  EXPECT_THAT(tasks.Spawn(Token::Background(), [](const Token&) {}),
              testing::FailsWith(std::errc::resource_unavailable_try_again));
  EXPECT_EQ(tasks.Running(), 0);
  EXPECT_EQ(tasks.Threads(), 0u);
}

}  // namespace
}  // namespace corvane::app
