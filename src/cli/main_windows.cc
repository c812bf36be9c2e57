#include "base/utf8.h"
#include "cli/commands.h"

#include <string>
#include <string_view>
#include <vector>

// The arguments as the system holds them, in UTF-16. Through main they would arrive in the
// ANSI code page, which cannot hold every character of a path such as a user's profile.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::wstring_view arg(argv[i]);
    args.push_back(corvane::Utf16ToUtf8(std::u16string(arg.begin(), arg.end())));
  }
  return corvane::cli::Main(args);
}
