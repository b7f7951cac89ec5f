// The units and standard names the netCDF file writes: the legacy spellings of the OSMA and
// COADS files ("Deg C", "M/S") turned into what UDUNITS-2 and the CF checkers parse, and the
// standard name of a field whose long name says without doubt what it is.
#pragma once

#include <string>
#include <string_view>

// The UDUNITS spelling of a legacy one, compared without regard to case or to the blanks
// around and between its words ("M/S", "m/sec" and " deg  c "); empty where the table has
// none, or where the text is already one of the spellings UDUNITS reads as that unit. The
// table alone decides, so that every host writes the same file.
std::string_view udunits_spelling(std::string_view units);

// Whether UDUNITS-2 parses the text as a unit; `unknown` where the program was built
// without the library (the static cross build).
enum class UnitsCheck { parses, fails, unknown };
UnitsCheck check_units(std::string_view units);

// The CF standard name of a field whose long name names that quantity without doubt ("SEA
// SURFACE TEMPERATURE", case and blanks aside), written in units CF takes for it; empty
// otherwise.
std::string_view standard_name_for(std::string_view long_name, std::string_view units);
