/*
 * Checks what Error::FromWin32 promises: the text, the kept Windows value and the portable
 * conditions the error matches. One test runs a list of mapped codes against every condition in
 * kConditions, after wrapping the error as callers do. The other takes codes without a mapping and
 * follows them through the system's text down to the bare number. When a row is added to a case
 * list, its condition should be in kConditions too, or the positive match goes untested.
 */
#include "base/error.h"
#include "base/errors.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <string_view>
#include <system_error>

namespace corvane {
namespace {

// The conditions the rest of the program tests for; each code below must match its own
// and none of the others.
constexpr std::errc kConditions[] = {
    std::errc::connection_refused,    std::errc::network_unreachable,
    std::errc::host_unreachable,      std::errc::timed_out,
    std::errc::connection_reset,      std::errc::connection_aborted,
    std::errc::permission_denied,     std::errc::no_such_file_or_directory,
    std::errc::file_exists,           std::errc::address_in_use,
    std::errc::operation_would_block, std::errc::operation_in_progress,
    std::errc::operation_canceled,    std::errc::not_a_directory,
    std::errc::bad_file_descriptor,   std::errc::address_not_available,
    std::errc::network_down,          std::errc::invalid_argument,
};

TEST(Win32ErrorTest, CodesMatchTheirPortableConditionAndNoOther) {
  struct Case {
    unsigned long code;
    std::errc condition;
    // The reason alone; the loop puts the context in front of it.
    std::string_view text;
  };
  const Case kCases[] = {
      {WSAECONNREFUSED, std::errc::connection_refused, "connection refused"},
      {ERROR_CONNECTION_REFUSED, std::errc::connection_refused, "connection refused"},
      {WSAENETUNREACH, std::errc::network_unreachable, "network is unreachable"},
      {ERROR_NETWORK_UNREACHABLE, std::errc::network_unreachable, "network is unreachable"},
      {WSAEHOSTUNREACH, std::errc::host_unreachable, "no route to host"},
      {ERROR_HOST_UNREACHABLE, std::errc::host_unreachable, "no route to host"},
      {WSAETIMEDOUT, std::errc::timed_out, "connection timed out"},
      {WAIT_TIMEOUT, std::errc::timed_out, "timed out"},
      {WSAECONNRESET, std::errc::connection_reset, "connection reset by peer"},
      {WSAECONNABORTED, std::errc::connection_aborted, "software caused connection abort"},
      {WSAEACCES, std::errc::permission_denied, "permission denied"},
      {ERROR_ACCESS_DENIED, std::errc::permission_denied, "permission denied"},
      {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory, "no such file or directory"},
      {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory, "no such file or directory"},
      {ERROR_FILE_EXISTS, std::errc::file_exists, "file exists"},
      {ERROR_ALREADY_EXISTS, std::errc::file_exists, "file exists"},
      {WSAEADDRINUSE, std::errc::address_in_use, "address already in use"},
      {WSAEADDRNOTAVAIL, std::errc::address_not_available, "cannot assign requested address"},
      {WSAEWOULDBLOCK, std::errc::operation_would_block, "resource temporarily unavailable"},
      {WSAEINPROGRESS, std::errc::operation_in_progress, "operation now in progress"},
      {ERROR_OPERATION_ABORTED, std::errc::operation_canceled, "operation canceled"},
      {ERROR_DIRECTORY, std::errc::not_a_directory, "not a directory"},
      {ERROR_INVALID_HANDLE, std::errc::bad_file_descriptor, "bad file descriptor"},
      {WSAENETDOWN, std::errc::network_down, "network is down"},
      {WSAEINVAL, std::errc::invalid_argument, "invalid argument"},
  };
  for (const Case& c : kCases) {
    // Names the code in a failure message, since all cases share the same lines.
    SCOPED_TRACE(c.code);
    Error err = Error::FromWin32(c.code, "connect 192.0.2.1:443");
    EXPECT_EQ(err.Text(), "connect 192.0.2.1:443: " + std::string(c.text));
    EXPECT_EQ(err.Code().value(), static_cast<int>(c.code));  // the Windows value stays
    // The conditions are tested on the wrapped error, so the match has to be found through the
    // chain and not just on the outermost error.
    Error wrapped = Wrap(err, "tcp probe");
    // Checks both directions: the case's own condition must match and each of the others must not.
    // WSAETIMEDOUT has to match timed_out, for example, and fail for connection_refused.
    for (std::errc other : kConditions) {
      EXPECT_EQ(Is(wrapped, other), other == c.condition)
          << std::make_error_condition(other).value();
    }
    // ErrNotExist carries no_such_file_or_directory, so it has to match exactly the codes mapped
    // to that condition.
    EXPECT_EQ(Is(wrapped, ErrNotExist), c.condition == std::errc::no_such_file_or_directory);
  }
}

TEST(Win32ErrorTest, UnmappedCodesKeepTheSystemTextAndMatchNothing) {
  // ERROR_NOT_FOUND has no POSIX counterpart; its text comes from the system, and a code
  // the system does not know is still named.
  for (unsigned long code : {static_cast<unsigned long>(ERROR_NOT_FOUND), 0x2000fffful}) {
    SCOPED_TRACE(code);
    // An empty context leaves just the reason, so the checks below see the category's own text.
    Error err = Error::FromWin32(code, "");
    EXPECT_FALSE(err.Text().empty());
    EXPECT_NE(err.Text().back(), '.');
    EXPECT_EQ(err.Text().find('\n'), std::string::npos);
    // Without a row the condition stays in the Windows category, where no std::errc can equal it.
    for (std::errc condition : kConditions) EXPECT_FALSE(Is(err, condition));
  }
  // Pins the last fallback. The number is printed in decimal: 0x20000000 is 536870912, and adding
  // 0xffff, 65535, gives 536936447.
  EXPECT_EQ(Error::FromWin32(0x2000ffff, "x").Text(), "x: windows error 536936447");
}

}  // namespace
}  // namespace corvane
