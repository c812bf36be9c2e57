// The system calls a console control handler on a thread of its own, so the handler may
// cancel the token directly. For closing, logging off and shutting down, the process ends
// as soon as the handler returns; the handler therefore holds on until the capture is
// released, which the system allows for a few seconds.
#include "base/internal/termination_windows.h"

#include "base/termination.h"

#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace corvane {
namespace {

struct Shared {
  CancelSource source;
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
};

std::mutex g_mu;
std::shared_ptr<Shared> g_active;

BOOL WINAPI consoleHandler(DWORD event) { return internal::OnConsoleControl(event); }

class WindowsCapture final : public TerminationCapture {
 public:
  explicit WindowsCapture(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  ~WindowsCapture() override {
    ::SetConsoleCtrlHandler(&consoleHandler, FALSE);
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_active.reset();
    }
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->released = true;
    shared_->released_cv.notify_all();
  }

  Token token() const override { return shared_->source.token(); }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

namespace internal {

int OnConsoleControl(unsigned long event) {
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    shared = g_active;
  }
  if (!shared) return FALSE;  // not captured: the next handler, or the default, decides
  shared->source.Cancel();    // later requests find it cancelled already
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::unique_lock<std::mutex> lock(shared->mu);
      shared->released_cv.wait(lock, [&] { return shared->released; });
      return TRUE;
    }
    default:
      return TRUE;
  }
}

}  // namespace internal

Expected<std::unique_ptr<TerminationCapture>> CaptureTermination() {
  auto shared = std::make_shared<Shared>();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_active) return Unexpected(Error("capture termination: already captured"));
    g_active = shared;
  }
  if (!::SetConsoleCtrlHandler(&consoleHandler, TRUE)) {
    DWORD e = ::GetLastError();
    std::lock_guard<std::mutex> lock(g_mu);
    g_active.reset();
    return Unexpected(Error::FromWin32(e, "capture termination"));
  }
  return std::make_unique<WindowsCapture>(std::move(shared));
}

}  // namespace corvane
