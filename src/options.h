// The command line: options and their tests, and the echo.
#pragma once

#include "host.h"
#include "run.h"

// Fills p from the options, exits 1 on an invalid value or an unknown option letter; returns
// the index of the first operand. "-h", "--help" and "--version" as the only argument print
// their answer on stdout and exit 0.
int parse_options(int argc, char *argv[], RunParameters &p, const HostConventions &host);
