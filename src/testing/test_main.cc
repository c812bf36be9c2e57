// The main of every test program: GoogleTest with a watchdog. When one step of the program
// (a suite's set-up, a test, a tear-down, the exit) still runs after CORVANE_TEST_WATCHDOG
// seconds (300 when unset, 0 for none), every thread's stack is printed and the program
// ends with a failure, so a hang leaves evidence in the test log instead of being killed
// without a word by the runner's time limit.
#include "testing/thread_dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Lives until the process ends (it also watches the exit), so it is never destroyed; the
// listener that GoogleTest owns only forwards to it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds bound) : bound_(bound), out_(OpenReportStream()) {
    std::thread([this] { loop(); }).detach();
  }

  // `step` is what runs from now on; it must end within the bound.
  void Arm(std::string step) {
    std::lock_guard<std::mutex> lock(mu_);
    step_ = std::move(step);
    deadline_ = Clock::now() + bound_;
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (Clock::now() < deadline_) {
        cv_.wait_until(lock, deadline_);
        continue;
      }
      std::fprintf(out_, "\n*** watchdog: %s still runs after %lld s; every thread's stack:\n",
                   step_.c_str(), static_cast<long long>(bound_.count()));
      const std::string step = step_;
      lock.unlock();
      DumpThreads(out_);
      std::fprintf(out_, "*** watchdog: %s hung; ending the test program\n", step.c_str());
      std::fflush(nullptr);
      std::_Exit(EXIT_FAILURE);
    }
  }

  const std::chrono::seconds bound_;
  std::FILE* const out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string step_ = "the start of the test program";
  Clock::time_point deadline_ = Clock::now() + bound_;
};

class WatchdogListener final : public ::testing::EmptyTestEventListener {
 public:
  explicit WatchdogListener(Watchdog* watchdog) : watchdog_(watchdog) {}

  void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
    watchdog_->Arm(std::string("the set-up of ") + suite.name());
  }
  void OnTestStart(const ::testing::TestInfo& info) override {
    watchdog_->Arm(std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    watchdog_->Arm(std::string("what follows ") + info.test_suite_name() + "." + info.name());
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    watchdog_->Arm("the exit of the test program");
  }

 private:
  Watchdog* watchdog_;
};

std::chrono::seconds watchdogBound() {
  const char* text = std::getenv("CORVANE_TEST_WATCHDOG");
  if (text == nullptr || *text == '\0') return std::chrono::seconds(300);
  return std::chrono::seconds(std::strtoll(text, nullptr, 10));
}

// Reachable until the end, so leak checkers do not count it.
Watchdog* watchdog = nullptr;

}  // namespace
}  // namespace corvane::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const std::chrono::seconds bound = corvane::testing::watchdogBound();
  if (bound > std::chrono::seconds(0)) {
    corvane::testing::watchdog = new corvane::testing::Watchdog(bound);
    ::testing::UnitTest::GetInstance()->listeners().Append(
        new corvane::testing::WatchdogListener(corvane::testing::watchdog));
  }
  return RUN_ALL_TESTS();
}
