// In-process tests of code that ends the run: while a RefusalsThrow lives, a fatal line is thrown
// as a Refused instead of ending the test program.
#pragma once

#include "fatal.h"

#include <string>
#include <string_view>

struct Refused {
  std::string message;
};

[[noreturn]] inline void throw_refusal(int, std::string_view message) {
  throw Refused{std::string(message)};
}

// Sets the fatal hook for the length of a test.
struct RefusalsThrow {
  RefusalsThrow() { set_fatal_hook(throw_refusal); }
  ~RefusalsThrow() { set_fatal_hook(nullptr); }
};
