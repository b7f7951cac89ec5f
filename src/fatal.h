// The program's error policy: a condition the run cannot go on from ends the process on the
// spot, with one line on stderr. Nothing is closed or freed on that path beyond what the end
// of the process does, and one thing is removed: the temporaries the outputs are written as
// (by replace_file's exit handler, or before the process ends without exit handlers), so
// that no half-written file is left and every older output stays as it was.
#pragma once

#include <cstdio>
#include <string_view>

// Prints a fatal message line on stderr and ends the process with status (1 unless said), or
// hands both to the fatal hook where one is set (a fuzz harness turns them into an exception).
[[noreturn]] void fail(std::string_view message, int status = 1);
// The same on another stream: the failure to open the outputs is reported on stdout.
[[noreturn]] void fail_on(std::FILE *stream, std::string_view message, int status = 1);
// A line that follows the fatal message of the step under way (what the user may have meant),
// or empty: set before that step, cleared after it.
void set_fatal_note(std::string_view note);
// Writes what stdout holds; where stdout could not be written, ends the run with the line that
// says so. Gives 0, the status of a run whose console output is all written.
int finish_standard_output();
using FatalHook = void (*)(int status, std::string_view message);
void set_fatal_hook(FatalHook hook);
