/*
 * Writes an error's text in double quotes for test failure output.
 */
#include "testing/error_matchers.h"

namespace corvane {

void PrintTo(const Error& err, std::ostream* os) { *os << '"' << err.Text() << '"'; }

}  // namespace corvane
