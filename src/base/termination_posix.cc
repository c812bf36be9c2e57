// Signal handlers may only do what is async-signal-safe, so they write the signal number
// into a pipe and a thread of the capture cancels the token. The pipe lives as long as the
// process: a handler that is still running while a capture ends never writes to a closed
// or reused descriptor.
#include "base/termination.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr char kStop = 0;

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_captured{false};

void onSignal(int sig) {
  int saved = errno;
  char byte = static_cast<char>(sig);
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

Expected<void> makePipe() {
  static std::once_flag once;
  static int error = 0;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) error = errno;
  });
  if (error != 0) return Unexpected(Error::FromErrno(error, "capture termination: pipe"));
  return {};
}

// Reads what is in the pipe now; true when it held the stop byte.
bool drain(bool* requested) {
  char buf[64];
  bool stop = false;
  for (;;) {
    ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == kStop) {
        stop = true;
      } else if (requested != nullptr) {
        *requested = true;
      }
    }
  }
  return stop;
}

class PosixCapture final : public TerminationCapture {
 public:
  PosixCapture() = default;

  Expected<void> Start() {
    drain(nullptr);  // requests that arrived after an earlier capture ended
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction action {};
      action.sa_handler = &onSignal;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      if (::sigaction(kSignals[i], &action, &previous_[i]) != 0) {
        int e = errno;
        restore(i);
        return Unexpected(Error::FromErrno(e, "capture termination: sigaction"));
      }
    }
    installed_ = std::size(kSignals);
    thread_ = std::thread([this] { watch(); });
    return {};
  }

  ~PosixCapture() override {
    restore(installed_);
    if (thread_.joinable()) {
      char byte = kStop;
      (void)!::write(g_pipe[1], &byte, 1);
      thread_.join();
    }
    g_captured = false;
  }

  Token token() const override { return source_.token(); }

 private:
  void watch() {
    for (;;) {
      pollfd p{g_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      bool requested = false;
      bool stop = drain(&requested);
      if (requested) source_.Cancel();  // later requests find it cancelled already
      if (stop) return;
    }
  }

  void restore(size_t count) {
    for (size_t i = 0; i < count; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }

  CancelSource source_;
  struct sigaction previous_[std::size(kSignals)]{};
  size_t installed_ = 0;
  std::thread thread_;
};

}  // namespace

Expected<std::unique_ptr<TerminationCapture>> CaptureTermination() {
  if (g_captured.exchange(true)) {
    return Unexpected(Error("capture termination: already captured"));
  }
  if (Expected<void> ok = makePipe(); !ok) {
    g_captured = false;
    return Unexpected(ok.error());
  }
  auto capture = std::make_unique<PosixCapture>();
  if (Expected<void> ok = capture->Start(); !ok) return Unexpected(ok.error());
  return capture;
}

}  // namespace corvane
