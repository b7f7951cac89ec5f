// The one way the program ends a run it cannot finish: see fatal.h.
#include "fatal.h"

#include "host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

FatalHook fatal_hook = nullptr;
std::string fatal_note;

} // namespace

void set_fatal_hook(FatalHook hook) { fatal_hook = hook; }

void set_fatal_note(std::string_view note) { fatal_note = note; }

void fail(std::string_view message, int status) { fail_on(stderr, message, status); }

void fail_on(std::FILE *stream, std::string_view message, int status) {
  if (fatal_hook != nullptr)
    fatal_hook(status, message);
  // No allocation: the line that memory ran out must not need memory (a bad_alloc thrown
  // with none left for the exception ends in std::terminate).
  put_text(stream, message);
  put_text(stream, "\n");
  if (!fatal_note.empty()) {
    put_text(stream, fatal_note);
    put_text(stream, "\n");
  }
  std::exit(status);
}

int finish_standard_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    fail(std::string("seaslab: error writing standard output: ") + std::strerror(errno));
  return 0;
}
