// The history line the netCDF output (-n) keeps of the run that wrote it.
#pragma once

#include <string>

// The command line as a record of the run (the netCDF file's history): the time in UTC, then
// the program's name and every argument as a shell would take them back.
std::string history_line(int argc, char *argv[]);
