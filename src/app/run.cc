#include "app/run.h"

#include "app/agent.h"

#include <condition_variable>
#include <mutex>

namespace corvane::app {
namespace {

void waitForEnd(const Token& token) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  token.WaitUntil(lock, cv, std::nullopt, [] { return false; });
}

}  // namespace

Expected<void> Run(const Token& token, Options options) {
  auto agent = Agent::Create(token, std::move(options));
  if (!agent) return Unexpected(agent.error());
  (*agent)->Start();
  waitForEnd(token);
  (*agent)->Stop();
  return {};
}

}  // namespace corvane::app
