// gdb attached to the process for the stacks; without gdb, each thread's state and the
// system call it waits in from /proc.
#include "testing/thread_dump.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace corvane::testing {
namespace {

// Runs gdb on this process; false when it could not run.
bool debuggerDump(std::FILE* out) {
  const std::string pid = std::to_string(::getpid());
  const char* argv[] = {"gdb",          "-p",  pid.c_str(),           "-batch", "-nx", "-q", "-ex",
                        "info threads", "-ex", "thread apply all bt", nullptr};
  // Where ptrace is restricted to ancestors, the debugger needs this process's consent.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  std::fflush(nullptr);
  const int out_fd = ::fileno(out);
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(out_fd, STDERR_FILENO);
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) break;
    if (r < 0 || std::chrono::steady_clock::now() > give_up) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::FILE* OpenReportStream() {
  int fd = ::dup(STDERR_FILENO);
  std::FILE* out = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  return out != nullptr ? out : stderr;
}

void DumpThreads(std::FILE* out) {
  if (debuggerDump(out)) return;
  std::fprintf(out, "no debugger; thread states (name, state, system call and arguments):\n");
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string stat = firstLine(task.path() / "stat");
    // The state follows the parenthesised name, which may itself hold spaces.
    size_t close = stat.rfind(')');
    std::string state = close != std::string::npos ? stat.substr(close + 2, 1) : "?";
    std::fprintf(out, "  %s %s %s syscall %s wchan %s\n", task.path().filename().c_str(),
                 firstLine(task.path() / "comm").c_str(), state.c_str(),
                 firstLine(task.path() / "syscall").c_str(),
                 firstLine(task.path() / "wchan").c_str());
  }
}

}  // namespace corvane::testing
