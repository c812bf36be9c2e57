// The agent's long-running tasks, one thread each. The count of running tasks is raised
// before a task starts, so a wait for them cannot miss one, and lowered when its body
// returns, on every way out.
#pragma once

#include "base/token.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::app {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for the tasks still running.
  ~TaskGroup() { Wait(); }

  void Spawn(const Token& token, std::function<void(const Token&)> body);
  // Tasks whose body has not returned yet.
  int64_t Running() const { return running_.load(); }
  // Returns once every task started so far has ended.
  void Wait();

 private:
  std::atomic<int64_t> running_{0};
  std::mutex mu_;
  std::vector<std::jthread> threads_;  // guarded by mu_
};

}  // namespace corvane::app
