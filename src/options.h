// The command line: options and their tests, derived names, the echo, banner and help text.
#pragma once

#include "host.h"
#include "run.h"

#include <string>
#include <string_view>

// Prints the banner on stderr.
void logo();
// The help text the program prints without arguments.
std::string_view help_text();
// Prints the help text on stderr.
void usage();
// Fills p from the options, exits 1 on an invalid value or an unknown option letter; returns
// the index of the first operand. "-h", "--help" and "--version" as the only argument print
// their answer on stdout and exit 0.
int parse_options(int argc, char *argv[], RunParameters &p, const HostConventions &host);
// The note for stderr on a descriptor name derived from -o that the first dot of a directory
// name cut short (-o sub.dir/jan.dat gives sub.ctl); empty for any other run.
std::string ctl_name_note(const RunParameters &p, const HostConventions &host);
// Derived descriptor name: the data file name cut before its first real '.', plus ".ctl".
std::string derived_ctl_name(std::string_view data_file);
// The variable name of an operand: its last path component from the first non-'.' to the next '.'.
std::string variable_name(std::string_view operand, const HostConventions &host);
// The command line as a record of the run (the netCDF file's history): the time in UTC, then
// the program's name and every argument as a shell would take them back.
std::string history_line(int argc, char *argv[]);
