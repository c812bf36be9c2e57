// A logger whose records are kept in memory for tests, stamped with a fixed time.
#pragma once

#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"

#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

class LogCapture {
 public:
  // 2026-12-15T12:03:07.5Z
  static Timestamp FixedTime() { return Timestamp::FromUnix(1797336187, 500000000); }

  explicit LogCapture(LogLevel threshold = LogLevel::kTrace, LogFormat format = LogFormat::kJson,
                      bool color = false)
      : state_(std::make_shared<State>()) {
    Logger::Options options;
    options.threshold = threshold;
    options.format = format;
    options.color = color;
    options.writer = [state = state_](std::string_view record) {
      MutexLock lock(state->mu);
      state->records.emplace_back(record);
    };
    options.clock = [] { return FixedTime(); };
    logger_ = Logger(std::move(options));
  }

  const Logger& Log() const { return logger_; }

  // Every record written so far, each with its closing line break, in the order written.
  std::vector<std::string> Records() const {
    MutexLock lock(state_->mu);
    return state_->records;
  }

 private:
  struct State {
    Mutex mu;
    std::vector<std::string> records GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;  // shared with the logger's copies, which may outlive this
  Logger logger_ = Logger::Discard();
};

}  // namespace corvane::testing
