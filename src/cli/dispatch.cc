/*
 * Picks a sub-command by exact, case-sensitive match on the first argument, hands it the remaining
 * ones and passes its exit code back unchanged. Main owns both output streams for the whole run
 * and lends them to the commands by reference through Io. Usage goes to standard output when asked
 * for, and to standard error when the command is missing or unknown.
 */
#include "base/quote.h"
#include "base/std_output.h"
#include "cli/commands.h"
#include "cli/usage.h"

#include <ostream>

namespace corvane::cli {

// The base is built before `data_dir_`, so String can already register the flag, and the reference
// points into the base's own map.
DataDirFlagSet::DataDirFlagSet(std::string name)
    : FlagSet(std::move(name)),
      data_dir_(String("data-dir",
                       "agent data directory (default \"./.corvane\"; env CORVANE_DATA_DIR)")) {}

int fail(const Error& err, Io io) {
  io.err << "corvane-agent: " << err.Text() << '\n' << std::flush;
  return 1;
}

int Dispatch(std::span<const std::string> args, Io io) {
  if (args.empty()) {
    io.err << kUsage;
    return 2;
  }
  const std::string& command = args[0];
  std::span<const std::string> rest = args.subspan(1);
  if (command == "-h" || command == "help" || command == "--help") {
    io.out << kUsage;
    return 0;
  }
  if (command == "run") return cmdRun(rest, io);
  if (command == "version") return cmdVersion(rest, io);
  if (command == "serial") return cmdSerial(rest, io);
  if (command == "check") return cmdCheck(rest, io);
  io.err << "corvane-agent: unknown command " << QuoteString(command) << "\n\n" << kUsage;
  return 2;
}

int Main(std::span<const std::string> args) {
  StdStreamBuf out_buf(StdStream::kOut);
  StdStreamBuf err_buf(StdStream::kErr);
  std::ostream out(&out_buf);
  std::ostream err(&err_buf);
  // Standard error unbuffered, as the C++ library's own: a message is out before whatever
  // comes next, a log record included.
  err << std::unitbuf;
  int code = Dispatch(args, {out, err});
  out.flush();
  return code;
}

}  // namespace corvane::cli
