// The main of every test program: GoogleTest with a watchdog. A test still running after
// CORVANE_TEST_WATCHDOG seconds (300 when unset, 0 for none) has every thread's stack
// printed and ends the program with a failure, so a hang leaves evidence in the test log
// instead of being killed without a word by the runner's time limit.
#include "testing/thread_dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

class Watchdog final : public ::testing::EmptyTestEventListener {
 public:
  explicit Watchdog(std::chrono::seconds bound) : bound_(bound), thread_([this] { loop(); }) {}
  ~Watchdog() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard<std::mutex> lock(mu_);
    test_ = std::string(info.test_suite_name()) + "." + info.name();
    deadline_ = Clock::now() + bound_;
    cv_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_.reset();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (stop_) return;
      if (!deadline_) {
        cv_.wait(lock);
        continue;
      }
      if (Clock::now() < *deadline_) {
        cv_.wait_until(lock, *deadline_);
        continue;
      }
      std::fprintf(stderr, "\n*** watchdog: %s still runs after %lld s; every thread's stack:\n",
                   test_.c_str(), static_cast<long long>(bound_.count()));
      lock.unlock();
      DumpThreads();
      std::fprintf(stderr, "*** watchdog: %s hung; ending the test program\n", test_.c_str());
      std::fflush(nullptr);
      std::_Exit(EXIT_FAILURE);
    }
  }

  const std::chrono::seconds bound_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::string test_;
  std::optional<Clock::time_point> deadline_;
  std::thread thread_;  // last: starts once the members above exist
};

std::chrono::seconds watchdogBound() {
  const char* text = std::getenv("CORVANE_TEST_WATCHDOG");
  if (text == nullptr || *text == '\0') return std::chrono::seconds(300);
  return std::chrono::seconds(std::strtoll(text, nullptr, 10));
}

}  // namespace
}  // namespace corvane::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const std::chrono::seconds bound = corvane::testing::watchdogBound();
  if (bound <= std::chrono::seconds(0)) return RUN_ALL_TESTS();
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  auto* watchdog = new corvane::testing::Watchdog(bound);
  listeners.Append(watchdog);
  int status = RUN_ALL_TESTS();
  listeners.Release(watchdog);
  delete watchdog;
  return status;
}
