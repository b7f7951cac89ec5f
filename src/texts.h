// The texts the program prints whole. Each is a file of src/texts/ that the build makes into
// a string (cmake/texts.cmake), so that the tests and the documents read the text itself.
#pragma once

#include <string_view>

// "banner.txt": the banner of a call without arguments and of verbose mode.
std::string_view banner_text();
// "usage.txt": the help text of a call without arguments, as it always was.
std::string_view usage_text();
// "help.txt": the answer to -h and --help, which also shows the options added since.
std::string_view help_text();
// "version.txt": the answer to --version.
std::string_view version_text();

// Prints the banner on stderr.
void logo();
// Prints the help text of a call without arguments on stderr.
void usage();
