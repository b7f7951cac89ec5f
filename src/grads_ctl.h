// The GrADS descriptor: its text, and what GrADS would misread in it, refused before any
// file is touched.
#pragma once

#include "outputs.h"
#include "run.h"

#include <string>
#include <string_view>

// Writes the whole descriptor and closes it; exits 1 on a write error.
void write_ctl(const Window &w, const Inputs &inputs, const std::string &data_file,
               const std::string &ctl_file, File ctl);
// The descriptor's DSET target for a data file: "^" and the way from the descriptor's
// directory where GrADS finds it so, the data file's absolute name where the descriptor is
// no regular file or its name leads to another directory. Exits 1 when the directories
// cannot be resolved.
std::string dset_target(std::string_view data_file, std::string_view ctl_file);
// Ends the run (status 1) before any file is touched when GrADS would misread the
// descriptor: a blank in the DSET target, a variable name GrADS cannot use, two inputs that
// GrADS would see as one variable.
void refuse_misread_descriptor(const Inputs &inputs, const std::string &data_file,
                               const std::string &ctl_file);
// The note for stderr on a season over several years, whose linear monthly time axis
// misdates every step after the first year; empty for any other run.
std::string time_axis_note(const Window &w);
