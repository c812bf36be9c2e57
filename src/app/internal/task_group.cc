#include "app/internal/task_group.h"

namespace corvane::app {

void TaskGroup::Spawn(const Token& token, std::function<void(const Token&)> body) {
  running_.fetch_add(1);
  struct Done {
    std::atomic<int64_t>& running;
    ~Done() { running.fetch_sub(1); }
  };
  std::lock_guard<std::mutex> lock(mu_);
  threads_.emplace_back([this, token, body = std::move(body)] {
    Done done{running_};
    body(token);
  });
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::jthread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (threads_.empty()) return;
      threads.swap(threads_);
    }
    threads.clear();  // joins, outside the lock: a task may still start another
  }
}

}  // namespace corvane::app
