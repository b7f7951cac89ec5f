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

// The refusals of names and outputs; the name shown in quotes as the program shows it (the
// caller's escapes in it), with no line end.
inline std::string quoted(const std::string &name) { return "\"" + name + "\""; }
inline std::string output_is_input(const std::string &name) {
  return kProgram + "output file " + quoted(name) + " is also an input file";
}
inline std::string same_files(const std::string &name) {
  return kProgram + "the data file and the control file are the same file: " + quoted(name);
}
inline std::string no_variable_name(const std::string &operand) {
  return kProgram + "no variable name in file name " + quoted(operand);
}
inline std::string input_is_stdout(const std::string &name) {
  return kProgram + "input file " + quoted(name) +
         " is also the standard output, where -v and -g write: send one of them elsewhere";
}
// Followed by the reason.
inline std::string cannot_create(const std::string &name) {
  return kProgram + "cannot create " + quoted(name) + ": ";
}
inline std::string cannot_open(const std::string &name) {
  return kProgram + "cannot open " + quoted(name) + ": ";
}
// Followed by the name in quotes.
inline const std::string kNameTooLong = "seaslab: file name longer than 79 characters: ";
inline const std::string kPathTooLong = "seaslab: path longer than 79 characters: ";

} // namespace messages
