// The process's standard output and error. The program's text is UTF-8 and leaves exactly as
// written: bytes unchanged into files and pipes (no line-end translation), and on a Windows
// console as UTF-16, so that it reads right whatever the console's code page.
#pragma once

#include <array>
#include <functional>
#include <streambuf>
#include <string_view>

namespace corvane {

enum class StdStream { kOut, kErr };

// Writes `text` with one write call (more only if the system takes part of it); failures
// are ignored, as there is nowhere left to report them.
void WriteStd(StdStream stream, std::string_view text);

// True when the stream is a character device (a console or terminal); false when it is
// anything else or cannot be examined.
bool IsConsole(StdStream stream);

// Readies the stream for ANSI colour sequences: true when a console there will show them
// (on Windows, once virtual terminal processing is on), false when it would print them.
bool EnableColor(StdStream stream);

// A stream buffer for std::ostream that writes through WriteStd (or another writer). A
// full buffer is passed on without a trailing incomplete UTF-8 sequence, which waits for
// the rest of its bytes: a console conversion must never see a character cut in two.
// Flushing passes on everything.
class StdStreamBuf final : public std::streambuf {
 public:
  using Writer = std::function<void(std::string_view)>;

  explicit StdStreamBuf(StdStream stream);
  explicit StdStreamBuf(Writer writer);
  ~StdStreamBuf() override;
  StdStreamBuf(const StdStreamBuf&) = delete;
  StdStreamBuf& operator=(const StdStreamBuf&) = delete;

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  void drain(bool whole);

  Writer writer_;
  std::array<char, 4096> buffer_;
};

}  // namespace corvane
