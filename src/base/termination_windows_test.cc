// The console control handler, called as the system would: a test process cannot rely on
// having a console to send events to.
#include "base/internal/termination_windows.h"

#include "base/termination.h"
#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

using ::corvane::testing::Succeeds;

TEST(TerminationWindowsTest, ConsoleEventsCancelOnlyWhileCaptured) {
  EXPECT_FALSE(internal::OnConsoleControl(CTRL_C_EVENT));  // the default handling decides
  for (unsigned long event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    SCOPED_TRACE(event);
    auto capture = CaptureTermination();
    ASSERT_THAT(capture, Succeeds());
    EXPECT_TRUE(internal::OnConsoleControl(event));
    EXPECT_TRUE((*capture)->token().Done());
    EXPECT_TRUE(internal::OnConsoleControl(event));  // absorbed
  }
  EXPECT_FALSE(internal::OnConsoleControl(CTRL_BREAK_EVENT));
}

TEST(TerminationWindowsTest, ClosingTheConsoleWaitsForTheRelease) {
  auto capture = CaptureTermination();
  ASSERT_THAT(capture, Succeeds());
  Token token = (*capture)->token();
  std::atomic<bool> returned{false};
  std::thread system([&] {
    EXPECT_TRUE(internal::OnConsoleControl(CTRL_CLOSE_EVENT));
    returned = true;
  });
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(token.WaitUntil(lock, cv, MonoNow() + std::chrono::seconds(30),
                              [&] { return token.Done(); }));
  lock.unlock();
  EXPECT_FALSE(returned);  // the process would end now; the shutdown is not done
  capture->reset();
  system.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace corvane
