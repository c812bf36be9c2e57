/*
 * Collects stream output in a fixed buffer and hands it to the writer when the buffer fills, on a
 * flush and on destruction. Only the first case holds back an unfinished UTF-8 character, which
 * moves to the front of the buffer and is completed by the bytes that follow.
 */
#include "base/std_output.h"

#include <cstring>

namespace corvane {
namespace {

// How many bytes at the end of `s` begin a UTF-8 sequence that is not complete yet.
size_t incompleteTail(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // The lead byte tells the sequence's length. For a tail of E2 80, back is 2 and want is 3, so
    // 2 bytes wait; with the third byte present the result is 0.
    size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return want > back ? back : 0;
  }
  return 0;
}

}  // namespace

StdStreamBuf::StdStreamBuf(StdStream stream)
    : StdStreamBuf([stream](std::string_view text) { WriteStd(stream, text); }) {}

StdStreamBuf::StdStreamBuf(Writer writer) : writer_(std::move(writer)) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

// The writer is called here one last time, so whatever it refers to must outlive the buffer.
StdStreamBuf::~StdStreamBuf() { drain(true); }

StdStreamBuf::int_type StdStreamBuf::overflow(int_type c) {
  drain(false);
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int StdStreamBuf::sync() {
  drain(true);
  return 0;
}

void StdStreamBuf::drain(bool whole) {
  std::string_view pending(pbase(), static_cast<size_t>(pptr() - pbase()));
  size_t keep = whole ? 0 : incompleteTail(pending);
  if (pending.size() > keep) writer_(pending.substr(0, pending.size() - keep));
  // The kept bytes move only after the writer has seen the text before them, since `pending` views
  // this same buffer. setp then resets the write position, and pbump steps over them.
  std::memmove(buffer_.data(), pending.data() + pending.size() - keep, keep);
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  pbump(static_cast<int>(keep));
}

}  // namespace corvane
