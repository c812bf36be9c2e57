// testnet-delay: holds every packet of one netfilter queue for a fixed time, then lets it
// through. The test network's latency switch puts a queue rule at the entrance of its
// "internet" namespace and runs this inside that namespace; the rule bypasses the queue
// when nobody listens, so traffic keeps flowing if this program dies.
//
//   testnet-delay --queue N --delay-ms MS [--pid-file PATH]
//
// The pid file is written once the queue is bound: its presence means packets are held.
// SIGINT or SIGTERM let every held packet go and end the program.
#include "nfqueue.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  uint16_t queue = 0;
  std::chrono::milliseconds delay{0};
  std::string pid_file;
};

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parseOptions(int argc, char** argv, Options& opts) {
  bool have_queue = false, have_delay = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    std::string_view value = argv[++i];
    if (arg == "--queue") {
      have_queue = parseNumber(value, opts.queue);
      if (!have_queue) return false;
    } else if (arg == "--delay-ms") {
      uint32_t ms = 0;
      have_delay = parseNumber(value, ms) && ms <= 60'000;
      if (!have_delay) return false;
      opts.delay = std::chrono::milliseconds(ms);
    } else if (arg == "--pid-file") {
      opts.pid_file = value;
    } else {
      return false;
    }
  }
  return have_queue && have_delay;
}

int fail(const corvane::Error& err) {
  std::fprintf(stderr, "testnet-delay: %s\n", err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parseOptions(argc, argv, opts)) {
    std::fprintf(stderr, "usage: testnet-delay --queue N --delay-ms MS [--pid-file PATH]\n");
    return 2;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (sig_fd < 0) return fail(corvane::Error::FromErrno(errno, "signalfd"));

  auto queue = corvane::testnet::Queue::Open(opts.queue, 100'000);
  if (!queue) return fail(queue.error());

  struct Held {
    uint32_t id;
    Clock::time_point due;
  };
  // Every packet waits the same time, so release order is arrival order.
  std::deque<Held> held;
  for (uint32_t id : queue->TakeEarlyPackets()) held.push_back({id, Clock::now() + opts.delay});

  if (!opts.pid_file.empty()) {
    std::ofstream(opts.pid_file) << getpid() << "\n";
  }

  std::optional<corvane::Error> failure;
  while (!failure) {
    timespec wait{};
    timespec* timeout = nullptr;
    if (!held.empty()) {
      auto left = std::max(held.front().due - Clock::now(), Clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = ns / 1'000'000'000;
      wait.tv_nsec = ns % 1'000'000'000;
      timeout = &wait;
    }
    pollfd fds[] = {{queue->Fd(), POLLIN, 0}, {sig_fd, POLLIN, 0}};
    if (ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) {
      failure = corvane::Error::FromErrno(errno, "poll");
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents & POLLIN) {
      auto ids = queue->Drain();
      if (!ids) {
        failure = ids.error();
        break;
      }
      auto due = Clock::now() + opts.delay;
      for (uint32_t id : *ids) held.push_back({id, due});
    }
    auto now = Clock::now();
    while (!held.empty() && held.front().due <= now) {
      // A refused verdict means the packet is gone already; the rest still wait.
      if (auto ok = queue->Accept(held.front().id); !ok) {
        std::fprintf(stderr, "testnet-delay: %s\n", ok.error().Text().c_str());
      }
      held.pop_front();
    }
  }

  // Closing the queue would drop what it still holds; let it through instead.
  for (const Held& h : held) (void)queue->Accept(h.id);
  if (!opts.pid_file.empty()) unlink(opts.pid_file.c_str());
  return failure ? fail(*failure) : 0;
}
