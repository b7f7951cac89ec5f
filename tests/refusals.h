// In-process tests of code that ends the run: while a RefusalsThrow lives, a fatal line is thrown
// as a Refused instead of ending the test program.
#pragma once

#include "fatal.h"

#include <string>
#include <string_view>

// The status and the whole text of the fatal line, as fatal.h's hook is given them.
struct Refused {
  int status;
  std::string message;
  const char *what() const noexcept { return message.c_str(); }
};

[[noreturn]] inline void throw_refusal(int status, std::string_view message) {
  throw Refused{status, std::string(message)};
}

// Sets the fatal hook for the length of a test.
struct RefusalsThrow {
  RefusalsThrow() { set_fatal_hook(throw_refusal); }
  ~RefusalsThrow() { set_fatal_hook(nullptr); }
};
