// The messages the tests expect, each typed once here: the lines that several tests check,
// as a user reads them on the console (a Unix host's line end included where the whole line
// is compared; the DOS host's is e2e::crlf of it).
#pragma once

#include <string>

namespace messages {

// The program's own lines begin with its name, the reader's with its function's.
inline const std::string kProgram = "seaslab: ";
inline const std::string kReader = "get_osma: ";

inline const std::string kNoFiles = "seaslab: no files specified\n";
inline const std::string kOutOfMemory = "seaslab: out of memory.\n";
inline const std::string kReaderOutOfMemory = "get_osma: out of memory.\n";
// On stdout, unless stdout is an input or an output.
inline const std::string kOutputsUnopened = "seaslab: error opening output GrADS files\n";
// Followed by the system's reason.
inline const std::string kStandardOutput = "seaslab: error writing standard output: ";
// Followed by the limit, what the run needs and the line end.
inline const std::string kAddressSpace = "seaslab: the address space limit (ulimit -v) of ";
// What follows "seaslab: unknown option -q".
inline const std::string kUnknownOption = ": nothing converted (seaslab --help shows the options)";

// The library's line for an input it cannot open, up to its reason.
inline std::string library_open(const std::string &path) {
  return "ncopen: filename \"" + path + "\": ";
}

} // namespace messages
