/*
 * Builds errors as shared, immutable nodes and answers questions about them by walking the chain
 * of causes. Constructors and factories fill a fresh Rep and only then hand it over as const, so
 * copies of an Error can share it. Both Is overloads and IsTimeout go from the outermost error
 * inwards and stop at the first one that decides.
 */
#include "base/error.h"

#include "base/errors.h"

#include <cstring>

namespace corvane {

Error::Error(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep_ = std::move(rep);
}

Error::Error(const Sentinel& sentinel) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::string(sentinel.text);
  rep->sentinel = &sentinel;
  rep_ = std::move(rep);
}

Error Error::System(std::error_code code, std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->code = code;
  return Error(std::move(rep));
}

Error Error::FromErrno(int errno_value, std::string_view context) {
  std::error_code code(errno_value, std::generic_category());
  // The C library capitalises its messages; ours are lower case throughout.
  std::string reason = code.message();
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = char(reason[0] - 'A' + 'a');
  // ENOENT with the context "open x" gives "open x: no such file or directory"; an empty context
  // drops the colon too.
  std::string text = context.empty() ? reason : fmt::format("{}: {}", context, reason);
  return System(code, std::move(text));
}

Error Error::WithCause(std::string text, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::move(rep));
}

Error Error::MarkTimeout(bool timeout) const {
  // Works on a copy of the node, since other errors may share the original; text, code, detail and
  // cause carry over.
  auto rep = std::make_shared<Rep>(*rep_);
  rep->timeout = timeout;
  return Error(std::move(rep));
}

Error Wrap(Error cause, std::string_view context) {
  // Must come before the return, which moves `cause` away.
  std::string text = fmt::format("{}: {}", context, cause.Text());
  return Error::WithCause(std::move(text), std::move(cause));
}

bool Is(const Error& err, const Sentinel& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->AsSentinel() == &sentinel) return true;
    // A sentinel without a condition matches by address only, and a zero code means the error
    // carries none.
    if (sentinel.condition != std::errc{} && e->Code() && e->Code() == sentinel.condition) {
      return true;
    }
  }
  return false;
}

bool Is(const Error& err, std::errc condition) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Code() && e->Code() == condition) return true;
  }
  return false;
}

bool IsTimeout(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // A mark of false ends the walk as well, even over ETIMEDOUT.
    if (auto timeout = e->Timeout()) return *timeout;
    if (e->AsSentinel() == &ErrDeadlineExceeded) return true;
    // Of the system's errors only "timed out" is one; any other code answers no.
    if (e->Code()) return e->Code() == std::errc::timed_out;
  }
  return false;
}

}  // namespace corvane
