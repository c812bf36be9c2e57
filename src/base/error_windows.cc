// Windows system codes (GetLastError, WSAGetLastError) as errors. The code keeps its own
// category, so its value stays the Windows one, and that category maps it to the portable
// condition the rest of the program tests for: Is(err, std::errc::connection_refused) holds
// for WSAECONNREFUSED as it does for ECONNREFUSED on POSIX. Texts of mapped codes are the
// lower-case POSIX texts, so a message reads the same on every platform.
#include "base/error.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {
namespace {

// One row pairs a Windows code with the two answers the category gives about it:
// default_error_condition reads the condition, message reads the text.
struct Win32Mapping {
  unsigned long code;
  std::errc condition;  // std::errc{} where no portable condition fits
  // A view of a string literal, which lives as long as the program, so the table owns no memory
  // and can be constexpr.
  std::string_view text;
};

// Where a Windows code has a POSIX counterpart, the text is that counterpart's (glibc's
// strerror, lower case). Codes that share a condition but mean something narrower keep a
// text of their own.
constexpr Win32Mapping kWin32Mappings[] = {
    // Files and handles.
    {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory, "no such file or directory"},
    {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory, "no such file or directory"},
    {ERROR_BAD_NETPATH, std::errc::no_such_file_or_directory, "no such file or directory"},
    {ERROR_BAD_NET_NAME, std::errc::no_such_file_or_directory, "no such file or directory"},
    {ERROR_INVALID_DRIVE, std::errc::no_such_device, "no such device"},
    {ERROR_ACCESS_DENIED, std::errc::permission_denied, "permission denied"},
    {ERROR_NETWORK_ACCESS_DENIED, std::errc::permission_denied, "permission denied"},
    {ERROR_CANNOT_MAKE, std::errc::permission_denied, "permission denied"},
    {ERROR_SHARING_VIOLATION, std::errc::permission_denied, "file is in use by another process"},
    {ERROR_LOCK_VIOLATION, std::errc::no_lock_available,
     "part of the file is locked by another process"},
    {ERROR_PRIVILEGE_NOT_HELD, std::errc::operation_not_permitted, "operation not permitted"},
    {ERROR_FILE_EXISTS, std::errc::file_exists, "file exists"},
    {ERROR_ALREADY_EXISTS, std::errc::file_exists, "file exists"},
    {ERROR_DIR_NOT_EMPTY, std::errc::directory_not_empty, "directory not empty"},
    {ERROR_DIRECTORY, std::errc::not_a_directory, "not a directory"},
    {ERROR_FILENAME_EXCED_RANGE, std::errc::filename_too_long, "file name too long"},
    {ERROR_NOT_SAME_DEVICE, std::errc::cross_device_link, "invalid cross-device link"},
    {ERROR_INVALID_HANDLE, std::errc::bad_file_descriptor, "bad file descriptor"},
    {ERROR_TOO_MANY_OPEN_FILES, std::errc::too_many_files_open, "too many open files"},
    {ERROR_WRITE_PROTECT, std::errc::read_only_file_system, "read-only file system"},
    {ERROR_DISK_FULL, std::errc::no_space_on_device, "no space left on device"},
    {ERROR_HANDLE_DISK_FULL, std::errc::no_space_on_device, "no space left on device"},
    {ERROR_READ_FAULT, std::errc::io_error, "input/output error"},
    {ERROR_WRITE_FAULT, std::errc::io_error, "input/output error"},
    {ERROR_BUSY, std::errc::device_or_resource_busy, "device or resource busy"},
    {ERROR_BROKEN_PIPE, std::errc::broken_pipe, "broken pipe"},
    {ERROR_NO_DATA, std::errc::broken_pipe, "broken pipe"},
    // Memory, arguments, functions.
    {ERROR_NOT_ENOUGH_MEMORY, std::errc::not_enough_memory, "cannot allocate memory"},
    {ERROR_OUTOFMEMORY, std::errc::not_enough_memory, "cannot allocate memory"},
    {ERROR_INVALID_PARAMETER, std::errc::invalid_argument, "invalid argument"},
    {ERROR_INVALID_FUNCTION, std::errc::function_not_supported, "function not implemented"},
    {ERROR_CALL_NOT_IMPLEMENTED, std::errc::function_not_supported, "function not implemented"},
    {ERROR_NOT_SUPPORTED, std::errc::not_supported, "operation not supported"},
    // Waits and overlapped I/O.
    {WAIT_TIMEOUT, std::errc::timed_out, "timed out"},
    {ERROR_TIMEOUT, std::errc::timed_out, "timed out"},
    {ERROR_SEM_TIMEOUT, std::errc::timed_out, "timed out"},
    {ERROR_OPERATION_ABORTED, std::errc::operation_canceled, "operation canceled"},
    {ERROR_IO_PENDING, std::errc::operation_in_progress, "operation now in progress"},
    // Network errors that overlapped socket I/O and the IP helper report as system codes.
    {ERROR_CONNECTION_REFUSED, std::errc::connection_refused, "connection refused"},
    {ERROR_PORT_UNREACHABLE, std::errc::connection_refused, "connection refused"},
    {ERROR_NETWORK_UNREACHABLE, std::errc::network_unreachable, "network is unreachable"},
    {ERROR_HOST_UNREACHABLE, std::errc::host_unreachable, "no route to host"},
    {ERROR_CONNECTION_ABORTED, std::errc::connection_aborted, "software caused connection abort"},
    {ERROR_NETNAME_DELETED, std::errc::connection_reset, "connection reset by peer"},
    // Winsock.
    {WSAEINTR, std::errc::interrupted, "interrupted system call"},
    {WSAEBADF, std::errc::bad_file_descriptor, "bad file descriptor"},
    {WSAEACCES, std::errc::permission_denied, "permission denied"},
    {WSAEFAULT, std::errc::bad_address, "bad address"},
    {WSAEINVAL, std::errc::invalid_argument, "invalid argument"},
    {WSAEMFILE, std::errc::too_many_files_open, "too many open files"},
    {WSAEWOULDBLOCK, std::errc::operation_would_block, "resource temporarily unavailable"},
    {WSAEINPROGRESS, std::errc::operation_in_progress, "operation now in progress"},
    {WSAEALREADY, std::errc::connection_already_in_progress, "operation already in progress"},
    {WSAENOTSOCK, std::errc::not_a_socket, "socket operation on non-socket"},
    {WSAEDESTADDRREQ, std::errc::destination_address_required, "destination address required"},
    {WSAEMSGSIZE, std::errc::message_size, "message too long"},
    {WSAEPROTOTYPE, std::errc::wrong_protocol_type, "protocol wrong type for socket"},
    {WSAENOPROTOOPT, std::errc::no_protocol_option, "protocol not available"},
    {WSAEPROTONOSUPPORT, std::errc::protocol_not_supported, "protocol not supported"},
    {WSAESOCKTNOSUPPORT, std::errc{}, "socket type not supported"},
    {WSAEOPNOTSUPP, std::errc::operation_not_supported, "operation not supported"},
    {WSAEPFNOSUPPORT, std::errc{}, "protocol family not supported"},
    {WSAEAFNOSUPPORT, std::errc::address_family_not_supported,
     "address family not supported by protocol"},
    {WSAEADDRINUSE, std::errc::address_in_use, "address already in use"},
    {WSAEADDRNOTAVAIL, std::errc::address_not_available, "cannot assign requested address"},
    {WSAENETDOWN, std::errc::network_down, "network is down"},
    {WSAENETUNREACH, std::errc::network_unreachable, "network is unreachable"},
    {WSAENETRESET, std::errc::network_reset, "network dropped connection on reset"},
    {WSAECONNABORTED, std::errc::connection_aborted, "software caused connection abort"},
    {WSAECONNRESET, std::errc::connection_reset, "connection reset by peer"},
    {WSAENOBUFS, std::errc::no_buffer_space, "no buffer space available"},
    {WSAEISCONN, std::errc::already_connected, "transport endpoint is already connected"},
    {WSAENOTCONN, std::errc::not_connected, "transport endpoint is not connected"},
    {WSAESHUTDOWN, std::errc{}, "cannot send after transport endpoint shutdown"},
    {WSAETIMEDOUT, std::errc::timed_out, "connection timed out"},
    {WSAECONNREFUSED, std::errc::connection_refused, "connection refused"},
    {WSAENAMETOOLONG, std::errc::filename_too_long, "file name too long"},
    {WSAEHOSTDOWN, std::errc{}, "host is down"},
    {WSAEHOSTUNREACH, std::errc::host_unreachable, "no route to host"},
    {WSAENOTEMPTY, std::errc::directory_not_empty, "directory not empty"},
    {WSAECANCELLED, std::errc::operation_canceled, "operation canceled"},
    {WSA_E_CANCELLED, std::errc::operation_canceled, "operation canceled"},
};

// Compares every pair of rows. findMapping returns the first row that fits, so a second row for
// the same code would be silently ignored, along with its condition and text. Header names can
// differ while their values agree, which is why values are compared here.
constexpr bool codesAreUnique() {
  for (size_t i = 0; i < std::size(kWin32Mappings); ++i) {
    // Starting at i + 1 keeps a row from being compared with itself and visits each pair once.
    for (size_t j = i + 1; j < std::size(kWin32Mappings); ++j) {
      if (kWin32Mappings[i].code == kWin32Mappings[j].code) return false;
    }
  }
  return true;
}
// Evaluated while compiling, so a duplicate row stops the build and costs nothing at run time.
static_assert(codesAreUnique(), "a Windows code is mapped twice");

// A linear search that allocates nothing, which lets the noexcept default_error_condition use it.
// The result points into the constant table, so it stays valid and must not be freed; nullptr
// means the code has no row.
const Win32Mapping* findMapping(unsigned long code) {
  for (const Win32Mapping& m : kWin32Mappings) {
    if (m.code == code) return &m;
  }
  return nullptr;
}

// The system's own text for codes the table does not know, in the style of ours: no
// trailing full stop or line break, lower case unless the first word is an acronym.
std::optional<std::string> systemMessage(unsigned long code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the text itself and stores its address
  // here. That is why the address of this pointer is passed in place of a buffer, and why
  // LocalFree has to release it.
  char* buffer = nullptr;
  // FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders such as %1 in the text as they are. Some
  // system messages contain them, and this call has no arguments to fill them with.
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = 0;
  // US English is asked for first, to suit the English texts of the table. A system without those
  // messages fails that round, and language 0 then lets Windows choose among the languages it has.
  for (DWORD language : {DWORD(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD(0)}) {
    n = ::FormatMessageA(kFlags, nullptr, code, language, reinterpret_cast<LPSTR>(&buffer), 0,
                         nullptr);
    // Leaving at the first success means there is at most one allocated buffer to free.
    if (n != 0) break;
  }
  // Zero after both rounds means the system offers no text for this code; message then falls back
  // to the number.
  if (n == 0 || buffer == nullptr) return std::nullopt;
  // n counts the characters without the terminating null. The copy has to be made before the
  // buffer is released.
  std::string text(buffer, n);
  ::LocalFree(buffer);
  // System messages usually end in a full stop and a line break. Taking one character at a time
  // handles any mix of them: "Some text.\r\n" loses \n, then \r, then the full stop, and gives
  // "Some text".
  while (!text.empty() &&
         (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // A message made up of nothing but trimmed characters counts as no message. Returning here also
  // guarantees that text[0] exists below.
  if (text.empty()) return std::nullopt;
  // A capital in second place marks an acronym: "TCP failed" stays as it is, while "The call
  // failed" becomes "the call failed". A text of one character is not taken for an acronym.
  bool acronym = text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z';
  // Plain ASCII arithmetic, independent of the locale: 'T' is 84, and 84 - 65 + 97 is 116, which
  // is 't'. Other first characters are left alone.
  if (!acronym && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

// Gives Windows codes their meaning inside std::error_code. Comparing such a code with a std::errc
// goes through default_error_condition, so the table decides both what a code matches and how it
// reads.
class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }

  // Tries the table, then the system, then the bare number, so the result is not empty for any
  // value. The cast undoes the one in FromWin32: 0x80004005 is stored as the int -2147467259 and
  // comes back as 2147500037, because unsigned long has 32 bits on Windows.
  std::string message(int value) const override {
    auto code = static_cast<unsigned long>(value);
    if (const Win32Mapping* m = findMapping(code)) return std::string(m->text);
    if (auto text = systemMessage(code)) return *text;
    return fmt::format("windows error {}", code);
  }

  std::error_condition default_error_condition(int value) const noexcept override {
    const Win32Mapping* m = findMapping(static_cast<unsigned long>(value));
    // A row with std::errc{} has to be passed over, because that value is 0, which in the generic
    // category means no error. WSAESHUTDOWN, for instance, takes the return below.
    if (m != nullptr && m->condition != std::errc{}) return std::make_error_condition(m->condition);
    // The condition stays in this category, so it equals no std::errc, even one whose number
    // happens to be the same.
    return std::error_condition(value, *this);
  }
};

// Error categories are compared by address, so all codes must refer to this one object; with a
// second instance, equal codes would compare unequal. The local static is built on first use, and
// the language makes that initialization thread-safe.
const std::error_category& win32Category() {
  static const Win32Category category;
  return category;
}

}  // namespace

// The code arrives as a value, so calls made in here that change the thread's last error cannot
// affect it. With the context "open x" and ERROR_ACCESS_DENIED the text is "open x: permission
// denied"; an empty context leaves the reason alone, without a colon.
Error Error::FromWin32(unsigned long code, std::string_view context) {
  // std::error_code holds an int. Codes above 0x7fffffff turn negative here, and the category
  // casts them back before it looks them up or prints them.
  std::error_code ec(static_cast<int>(code), win32Category());
  std::string reason = ec.message();
  std::string text = context.empty() ? reason : fmt::format("{}: {}", context, reason);
  return System(ec, std::move(text));
}

}  // namespace corvane
