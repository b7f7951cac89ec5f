// How the process ends, all of it: the exit statuses, and the lines the run ends or goes on
// with on the console.
//
// The error policy: a condition the run cannot go on from ends the process on the spot, with
// one line on stderr. Nothing is closed or freed on that path beyond what the end of the
// process does, and one thing is removed: the temporaries the outputs are written as (by
// replace_file's exit handler, or before the process ends without exit handlers), so that no
// half-written file is left and every older output stays as it was.
//
// Every line of the program's own begins with kProgramPrefix, which the functions here add:
// callers give the text after it. The reader's lines begin with its function name instead,
// and the reader's open failure speaks in the netCDF library's words.
//
// Three ends cannot go through these functions, and take their status and prefix from here:
// the start, which writes its line before it may allocate (seaslab.cpp), or cannot write one
// where no console stream can be kept open; and the handler of an ending signal, which removes
// the temporaries and ends the process by the signal again (replace_file.cpp). The library
// ends the process itself, with kExitLibraryFailure, on every failure of its version-2 calls.
#pragma once

#include <cstdio>
#include <string_view>

// The exit statuses.
// A completed run, or an answer asked for (--help, --version).
inline constexpr int kExitSuccess = 0;
// The program's own errors: a run refused or failed, a bare call answered with the banner and
// the help text.
inline constexpr int kExitFailure = 1;
// A failure inside the netCDF library: the value of its default error mode (ncopts, verbose
// and fatal), with which the library ends the process itself.
inline constexpr int kExitLibraryFailure = 3;
// -l's status for a file whose listing a signal ended: this plus the signal, as a shell says.
inline constexpr int kExitSignalBase = 128;

// What begins every line the program writes of its own on the console.
inline constexpr char kProgramPrefix[] = "seaslab: ";

// Prints the fatal line, the prefix then message, on stderr and ends the process with status,
// or hands both to the fatal hook where one is set (a fuzz harness turns them into an
// exception). The line of the fatal note follows it, where one is set.
[[noreturn]] void fatal(std::string_view message, int status = kExitFailure);
// The same on another stream: the failure to open the outputs is reported on stdout.
[[noreturn]] void fatal_on(std::FILE *stream, std::string_view message, int status = kExitFailure);
// The same, but ends the process at once, without its exit handlers, once every stream is
// flushed, and never through the hook: after a failed write HDF5 cannot close its file, and
// its exit handler would crash on it. The caller has removed its temporaries.
[[noreturn]] void fatal_now(std::string_view message, int status);
// The reader's fatal line: "get_osma: " then message, status 1.
[[noreturn]] void reader_fatal(std::string_view message);
// An input the netCDF library cannot open, said as the library says it: the line that names
// the file and the library's reason, status 3.
[[noreturn]] void library_open_fatal(std::string_view path, std::string_view reason);
// stdout could not be written: the line that says so, with the system's reason, status 1.
[[noreturn]] void standard_output_fatal(int error);

// A line on stderr that does not end the run (a warning, or a note: "note: ..."): the prefix,
// then line.
void warn(std::string_view line);

// A line that follows the fatal line of the step under way (what the user may have meant),
// given without the prefix, or empty: set before that step, cleared after it.
void set_fatal_note(std::string_view note);
// Writes what stdout holds; where stdout could not be written, ends the run with the line that
// says so. Gives kExitSuccess, the status of a run whose console output is all written.
int finish_standard_output();
// Takes the status and the whole text of the fatal line (a following note included, after a
// line feed, without the last line feed).
using FatalHook = void (*)(int status, std::string_view message);
void set_fatal_hook(FatalHook hook);
