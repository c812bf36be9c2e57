/*
 * Runs each task body on its own thread, keeping the handles under a lock for joining and the
 * count of unfinished bodies in an atomic.
 */
#include "app/internal/task_group.h"

#include <system_error>

namespace corvane::app {

TaskGroup::TaskGroup()
    : TaskGroup([](std::function<void()> body) { return std::jthread(std::move(body)); }) {}

TaskGroup::TaskGroup(ThreadStarter start) : start_(std::move(start)) {}

Expected<void> TaskGroup::Spawn(const Token& token, TaskBody body) {
  running_.fetch_add(1);
  struct Done {
    std::atomic<int64_t>& running;
    ~Done() { running.fetch_sub(1); }
  };
  MutexLock lock(mu_);
  try {
    threads_.push_back(start_([this, token, body = std::move(body)] {
      Done done{running_};
      body(token);
    }));
  } catch (const std::system_error& e) {
    // The body never ran, so no Done exists to take back the increment made above.
    running_.fetch_sub(1);
    return Unexpected(Error::System(e.code(), "start thread"));
  }
  return {};
}

size_t TaskGroup::Threads() const {
  MutexLock lock(mu_);
  return threads_.size();
}

void TaskGroup::Wait() {
  // If task A starts B while A is being joined, the second pass joins B and the third returns on
  // an empty list.
  for (;;) {
    std::vector<std::jthread> threads;
    {
      MutexLock lock(mu_);
      if (threads_.empty()) return;
      threads.swap(threads_);
    }
    threads.clear();  // joins, outside the lock: a task may still start another
  }
}

}  // namespace corvane::app
