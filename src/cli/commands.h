// The command-line front end: the dispatcher and the sub-commands it runs. Each returns
// the process exit code: 0 success, 1 a failure while doing the work, 2 a command line
// that is not accepted.
#pragma once

#include "base/error.h"
#include "cli/flags.h"

#include <iosfwd>
#include <span>
#include <string>

namespace corvane::cli {

// Where a command writes: standard output carries only what was asked for, standard error
// everything else.
struct Io {
  std::ostream& out;
  std::ostream& err;
};

// Runs the sub-command named by args[0] with the rest of the arguments.
int Dispatch(std::span<const std::string> args, Io io);

// The program: the dispatcher writing to the process's standard output and error, whose
// bytes leave exactly as written (base/std_output.h). `args` are the arguments after the
// program's name, in UTF-8.
int Main(std::span<const std::string> args);

int cmdVersion(std::span<const std::string> args, Io io);
int cmdRun(std::span<const std::string> args, Io io);
int cmdSerial(std::span<const std::string> args, Io io);
int cmdCheck(std::span<const std::string> args, Io io);

// The flag set of a sub-command that works on the data directory: it defines `data-dir`.
class DataDirFlagSet : public FlagSet {
 public:
  explicit DataDirFlagSet(std::string name);
  const std::string& DataDir() const { return data_dir_; }

 private:
  std::string& data_dir_;
};

// Reports a failure that ends a sub-command: "corvane-agent: <error>" on standard error;
// returns exit code 1.
int fail(const Error& err, Io io);

}  // namespace corvane::cli
