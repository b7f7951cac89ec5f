// Names as the program shows them, takes them from the user and writes them: what may reach
// the file system, the descriptor name -o gives, the variable name an input's file name
// gives and the name written for it, and the rules of the programs that read a variable's
// name back (GrADS, netCDF and CF).
#pragma once

#include "host.h"
#include "run.h"

#include <initializer_list>
#include <string>
#include <string_view>

// The name in double quotes, control characters, quotes and backslashes escaped.
std::string shown_name(std::string_view name);
// Why a name cannot reach the file system as typed (a leading blank, a control character);
// empty when it can.
std::string unsafe_name_reason(std::string_view name);

// Letters and digits of ASCII, whatever the locale.
bool ascii_letter(char c);
bool ascii_digit(char c);
// ASCII letters in lower case, whatever the locale; every other byte as it is.
std::string ascii_lowercase(std::string_view s);

// Derived descriptor name: the data file name cut before its first real '.', plus ".ctl".
std::string derived_ctl_name(std::string_view data_file);
// The note for stderr on a descriptor name derived from -o that the first dot of a directory
// name cut short (-o sub.dir/jan.dat gives sub.ctl); empty for any other run.
std::string ctl_name_note(const RunParameters &p, const HostConventions &host);

// The variable name of an operand: its last path component from the first non-'.' to the next '.'.
std::string variable_name(std::string_view operand, const HostConventions &host);
// The name an output gives an input's variable: its variable name, underscores left out.
// An operand whose written name is empty names no variable.
std::string written_variable_name(const std::string &varname);

// How a reader of the output files a variable's name: GrADS lowercases it and keeps 15
// characters; a netCDF file, which GrADS and CDO open too, is read with case folded.
enum class NameFolding { grads, netcdf };
std::string folded_name(const std::string &name, NameFolding folding);

// The first fault of the written variable names of a run's inputs, taken input by input in
// command-line order: a name that is no letter followed by letters and digits (GrADS reads
// no other, and netCDF and CF take no more once underscores are gone), a name that folds to
// one of `coordinates`, or a name that folds to an earlier input's.
struct VariableNameFault {
  enum Kind { none, unusable, coordinate_name, shared } kind = none;
  int input = -1;                   // the input whose name is at fault
  int earlier = -1;                 // for `shared`: the input whose name it folds to
  std::string name;                 // its written name
  std::string folded;               // that name folded
  const char *coordinate = nullptr; // for `coordinate_name`: which
};
VariableNameFault variable_name_fault(const Inputs &inputs, NameFolding folding,
                                      std::initializer_list<const char *> coordinates);
