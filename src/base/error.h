// Errors as values. An Error is immutable and cheap to copy: its text, an optional system
// code, an optional typed detail and its cause are shared. Context goes on the outside
// ("open spool: <cause>") while the cause stays findable: Is() and As<T>() walk the whole
// chain, outermost first.
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace corvane {

// A sentinel is a named error recognised by identity, never by its text. Sentinels are
// constexpr objects (see errors.h), so they need no start-up and have one address per
// program. A sentinel may also stand for a system condition, as "does not exist" does for
// ENOENT: Is() then matches either.
struct Sentinel {
  constexpr explicit Sentinel(std::string_view t, std::errc c = {}) : text(t), condition(c) {}

  std::string_view text;
  std::errc condition;

  // Identity is the address: a copy would be a different sentinel.
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
};

class Error {
 public:
  // A plain error with its own text.
  explicit Error(std::string text);
  // The sentinel itself, as an error value.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor): sentinels read as errors

  // An error that carries a system code, e.g. from errno. `text` is the complete message.
  static Error System(std::error_code code, std::string text);
  static Error FromErrno(int errno_value, std::string_view context);
  // Windows builds only: an error from GetLastError() or WSAGetLastError(). The code keeps
  // its Windows value and compares equal to the portable condition it stands for, so
  // Is(err, std::errc::connection_refused) holds for WSAECONNREFUSED as for ECONNREFUSED,
  // and Is(err, ErrNotExist) for ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND.
  static Error FromWin32(unsigned long code, std::string_view context);

  // An error whose text is already complete and whose cause is `cause`: the "%w" of a
  // format. The text normally includes cause.Text() somewhere; "%v" is simply formatting
  // cause.Text() into a text without making it the cause.
  static Error WithCause(std::string text, Error cause);

  // An error carrying a typed detail that As<T>() can find (for example a DNS failure
  // with its flags).
  template <typename T>
  static Error WithDetail(std::string text, T detail, std::optional<Error> cause = {});

  // A copy of this error that reports whether it is a timeout (see IsTimeout).
  [[nodiscard]] Error MarkTimeout(bool timeout) const;

  const std::string& Text() const { return rep_->text; }
  std::error_code Code() const { return rep_->code; }
  const Sentinel* AsSentinel() const { return rep_->sentinel; }
  std::optional<bool> Timeout() const { return rep_->timeout; }
  const Error* Cause() const { return rep_->cause.get(); }
  const std::any& Detail() const { return rep_->detail; }

 private:
  struct Rep {
    std::string text;
    std::error_code code;
    const Sentinel* sentinel = nullptr;
    std::optional<bool> timeout;
    std::any detail;
    std::shared_ptr<const Error> cause;  // shared: copies of a chain never copy it
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// Result of an operation that may fail.
template <typename T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> Unexpected(Error err) {
  return std::unexpected<Error>(std::move(err));
}

// "context: cause", with the cause in the chain.
[[nodiscard]] Error Wrap(Error cause, std::string_view context);

// True when the chain holds this sentinel, or a system code equal to its condition.
[[nodiscard]] bool Is(const Error& err, const Sentinel& sentinel);
// True when the chain holds a system code equivalent to `condition`.
[[nodiscard]] bool Is(const Error& err, std::errc condition);

// The first detail of type T in the chain, or nullptr.
template <typename T>
[[nodiscard]] const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* detail = std::any_cast<T>(&e->Detail())) return detail;
  }
  return nullptr;
}

// The one rule for timeouts. The answer of the first error in the chain that knows whether
// it is one: an error marked either way (MarkTimeout); ErrDeadlineExceeded, which is one; an
// error with a system code, which is one only for "timed out" (ETIMEDOUT, WSAETIMEDOUT).
// False when none knows. ErrCancelled does not know: a cancel is not a timeout.
[[nodiscard]] bool IsTimeout(const Error& err);

template <typename T>
Error Error::WithDetail(std::string text, T detail, std::optional<Error> cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->detail = std::move(detail);
  if (cause) rep->cause = std::make_shared<const Error>(std::move(*cause));
  return Error(std::move(rep));
}

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};
