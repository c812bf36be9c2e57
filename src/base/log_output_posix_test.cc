// The logger on the real standard error: output selection by the kind of file, NO_COLOR, and
// records written from several threads at once.
#include "base/log.h"
#include "base/std_output.h"
#include "testing/scoped_env.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// Points standard error at `fd` while it lives.
class StderrRedirect {
 public:
  explicit StderrRedirect(int fd) : saved_(::dup(STDERR_FILENO)) {
    ::fflush(stderr);
    ::dup2(fd, STDERR_FILENO);
  }
  ~StderrRedirect() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Reads from `fd` until a line break arrives or nothing comes for a while.
std::string ReadLine(int fd) {
  std::string out;
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(LogOutputTest, ConsoleOnlyForCharacterDevices) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    StderrRedirect redirect(pipe_fds[1]);
    EXPECT_FALSE(IsConsole(StdStream::kErr));
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  int null_fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  {
    StderrRedirect redirect(null_fd);
    EXPECT_TRUE(IsConsole(StdStream::kErr));
  }
  ::close(null_fd);

  int closed_fd = ::dup(STDOUT_FILENO);
  {
    // A standard error that cannot be examined at all counts as "not a console".
    StderrRedirect redirect(closed_fd);
    ::close(STDERR_FILENO);
    EXPECT_FALSE(IsConsole(StdStream::kErr));
  }
  ::close(closed_fd);
}

TEST(LogOutputTest, TerminalGetsColouredConsoleLinesUnlessNoColor) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);

  struct Case {
    const char* no_color;
    bool coloured;
  };
  const Case kCases[] = {{nullptr, true}, {"", true}, {"1", false}, {"false", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.no_color ? c.no_color : "unset");
    testing::ScopedEnv env("NO_COLOR",
                           c.no_color ? std::optional<std::string>(c.no_color) : std::nullopt);
    std::string line;
    {
      StderrRedirect redirect(terminal);
      Logger(LogLevel::kInfo).Warn().Str("target", "a b").Msg("check result");
      line = ReadLine(master);
    }
    EXPECT_THAT(line, ::testing::HasSubstr("WRN"));
    EXPECT_THAT(line, ::testing::HasSubstr("target="));
    EXPECT_EQ(line.find('\x1b') != std::string::npos, c.coloured) << line;
  }
  ::close(terminal);
  ::close(master);
}

// Records larger than the pipe's atomic write size, from several threads through copies of
// one logger: each line must still arrive as one whole JSON object.
TEST(LogOutputTest, ConcurrentRecordsNeverInterleave) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::string received;
  std::jthread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) received.append(buf, n);
  });

  constexpr int kThreads = 4;
  constexpr int kRecords = 50;
  {
    StderrRedirect redirect(pipe_fds[1]);
    Logger log(LogLevel::kDebug);
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([log, t] {
        const std::string padding(6000, static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i) {
          log.Info().Int("thread", t).Int("i", i).Str("padding", padding).Msg("record");
        }
      });
    }
  }
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);

  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  for (size_t start = 0; start < received.size();) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    auto record = nlohmann::ordered_json::parse(received.substr(start, end - start), nullptr,
                                                /*allow_exceptions=*/false);
    ASSERT_TRUE(record.is_object()) << "line " << lines << " is not one JSON object";
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("level", "thread", "i", "padding", "time", "message"));
    int t = record["thread"];
    EXPECT_EQ(record["i"], next[t]++) << "records of one thread out of order";
    EXPECT_EQ(record["padding"], std::string(6000, static_cast<char>('a' + t)));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace corvane
