// The listing (-l): what each input holds, after the checks and library calls a conversion
// makes, so that a file the reader would refuse is refused in the same words.
#pragma once

#include "host.h"
#include "run.h"

#include <functional>
#include <string>
#include <vector>

// Lists the run's inputs on stdout, each by a process of its own: its format, points, clm and
// anom with their months, years, scale and offset, long_name and units, and the years of anom
// that hold only zeros as the host unpacks them. An input with a refusal in name_refusals
// (empty where none) is not listed: its refusal is written on stderr. note_of(k) gives the
// line that follows a refusal of input k. stdout_was_closed: stdout was closed at the start,
// and the listing cannot be written. Gives the status of the first input refused, 0 when none
// was.
int list_inputs(const Inputs &inputs, const std::vector<std::string> &name_refusals,
                bool stdout_was_closed, const std::function<std::string(int)> &note_of,
                const HostConventions &host);
