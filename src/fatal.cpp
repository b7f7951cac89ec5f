// The one way the program ends a run it cannot finish, and its lines: see fatal.h.
#include "fatal.h"

#include "host.h"

#include <netcdf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

// The library ends the process with its error mode's value, verbose and fatal being its
// default.
static_assert(kExitLibraryFailure == (NC_VERBOSE | NC_FATAL));

namespace {

FatalHook fatal_hook = nullptr;
std::string fatal_note;

// The reader's prefix: its function name.
constexpr std::string_view kReaderPrefix = "get_osma: ";

void hand_to_hook(std::string_view prefix, std::string_view message, int status) {
  if (fatal_hook == nullptr)
    return;
  std::string text = std::string(prefix) + std::string(message);
  if (!fatal_note.empty())
    text += "\n" + std::string(kProgramPrefix) + std::exchange(fatal_note, {});
  fatal_hook(status, text);
}

// No allocation: the line that memory ran out must not need memory (a bad_alloc thrown with
// none left for the exception ends in std::terminate).
void write_fatal_lines(std::FILE *stream, std::string_view prefix, std::string_view message) {
  put_text(stream, prefix);
  put_text(stream, message);
  put_text(stream, "\n");
  if (!fatal_note.empty()) {
    put_text(stream, kProgramPrefix);
    put_text(stream, fatal_note);
    put_text(stream, "\n");
  }
}

[[noreturn]] void end(std::FILE *stream, std::string_view prefix, std::string_view message,
                      int status) {
  hand_to_hook(prefix, message, status);
  write_fatal_lines(stream, prefix, message);
  std::exit(status);
}

} // namespace

void set_fatal_hook(FatalHook hook) { fatal_hook = hook; }

void set_fatal_note(std::string_view note) { fatal_note = note; }

void fatal(std::string_view message, int status) { end(stderr, kProgramPrefix, message, status); }

void fatal_on(std::FILE *stream, std::string_view message, int status) {
  end(stream, kProgramPrefix, message, status);
}

void fatal_now(std::string_view message, int status) {
  write_fatal_lines(stderr, kProgramPrefix, message);
  std::fflush(nullptr);
  _exit(status);
}

void reader_fatal(std::string_view message) { end(stderr, kReaderPrefix, message, kExitFailure); }

void library_open_fatal(std::string_view path, std::string_view reason) {
  end(stderr, "ncopen: filename \"", std::string(path) + "\": " + std::string(reason),
      kExitLibraryFailure);
}

void standard_output_fatal(int error) {
  fatal(std::string("error writing standard output: ") + std::strerror(error));
}

void warn(std::string_view line) {
  put_text(stderr, std::string(kProgramPrefix) + std::string(line) + "\n");
}

int finish_standard_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    standard_output_fatal(errno);
  return kExitSuccess;
}
