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
// Followed by the limit, what the run needs and the line end.
inline const std::string kStackLimit = "seaslab: the stack limit (ulimit -s) of ";
// What follows "seaslab: unknown option -q".
inline const std::string kUnknownOption = ": nothing converted (seaslab --help shows the options)";

// An option letter the program does not take, as the refusal shows it (-\\x01 for a control
// character); no line end.
inline std::string unknown_option(const std::string &letter) {
  return kProgram + "unknown option -" + letter + kUnknownOption;
}
// A text value (-d, -o, -c) longer than an entry holds; no line end.
inline std::string option_name_too_long(char letter) {
  return kProgram + "option -" + std::string(1, letter) + ": name longer than 79 characters";
}
// Followed by the name in quotes.
inline const std::string kBlankName =
    "seaslab: file name begins with a blank or a control character: ";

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
// An output that is a console stream the run writes; with the line end.
inline std::string output_is_console(const std::string &name, bool standard_output) {
  return kProgram + "output file " + quoted(name) + " is also " +
         (standard_output ? "the standard output, where -v and -g write"
                          : "the standard error, where the run's messages go") +
         ": send one of them elsewhere\n";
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

// The descriptor's DSET line that GrADS would cut at a blank of the data file's name, or of
// its directory's; the target as the DSET line gives it. With the line end.
inline std::string blank_in_dset(const std::string &target) {
  return kProgram + "the descriptor would name the data file " + quoted(target) +
         ", which GrADS cuts at the blank: give the data file (-o) a name without blanks\n";
}
inline std::string blank_in_dset_directory(const std::string &target) {
  return kProgram + "the descriptor would name the data file " + quoted(target) +
         ", which GrADS cuts at the blank: write the data file into a directory without blanks, "
         "or the descriptor (-c) into the data file's directory\n";
}

// The line after each range refusal: what the option takes.
inline const std::string kMonthsFix =
    "seaslab: -m takes m1 <= m2 from 1 (January) to 12 (December): -m 6,8 is June to August";
inline const std::string kYearsFix =
    "seaslab: -y takes 0,0 for the climatology, or the anomalies of the years y1 <= y2 counted "
    "from 1900, from 45 (1945) on: -y 82,83 is 1982 to 1983 (seaslab -l FILE shows the years a "
    "file holds)";
inline const std::string kZonalFix =
    "seaslab: -i takes i1 <= i2 from 1 to 360 and a stride idel from 1 to 360; index i is the "
    "cell centred at i - 0.5 degrees east (at i - 180.5 with -s), so -i 1,360,1 is the whole "
    "globe";
inline const std::string kMeridionalFix =
    "seaslab: -j takes j1 <= j2 from 1 to 180 and a stride jdel from 1 to 180; index j is the "
    "cell centred at j - 90.5 degrees north, so -j 1,180,1 is every latitude";
inline const std::string kLongitudesFix =
    "seaslab: -X takes x1 <= x2 from 1 to 360, or from -179 to 180 with a negative x1 (the grid "
    "then starts at the date line), and a stride dx from 1 to 360; a number names the cell whose "
    "eastern edge it is, so -X 1,360,1 (or -B 0,360,-90,90) is the whole globe";
inline const std::string kLatitudesFix =
    "seaslab: -Y takes y1 <= y2 from -89 to 90 and a stride dy from 1 to 180; a number names "
    "the cell whose northern edge it is, so -Y -89,90,1 (or -B 0,360,-90,90) is every latitude";

// The notes, as the functions that make them give them: without the prefix and line end.
inline std::string time_axis_note(int m1, int m2, int y1, int y2) {
  auto n = [](int v) { return std::to_string(v); };
  return "note: the descriptor's time axis counts months in a row; the data file holds months " +
         n(m1) + " to " + n(m2) + " of each year from " + n(y1) + " to " + n(y2) +
         ", so every time stamp after the first year is wrong (convert whole years and pick the "
         "months by date, with set time in GrADS or cdo selmon; or make one run per month)";
}
inline std::string ctl_name_note(const std::string &ctl, const std::string &data) {
  return "note: the control file is " + ctl + ": the name made from -o " + data +
         " ends before its first dot, which stands in a directory name (-c names the control "
         "file otherwise)";
}

} // namespace messages
