// Legacy units and long names of the OSMA and COADS files, and the UDUNITS-2 check of the rest.
#include "cf_units.h"

#if SEASLAB_UDUNITS
#include <udunits2.h>
#endif

#include <array>
#include <initializer_list>
#include <memory>
#include <string>

namespace {

// One unit: the spelling written, the legacy spellings that stand for it (in upper case,
// one blank between words), and the spellings UDUNITS already reads as it, kept as they are.
// A legacy spelling is one UDUNITS rejects ("DEG C") or reads as another unit ("M/S" would
// be megas per siemens, "MB" millibarns, "PA" petaamperes) in some case of its letters;
// tests/cf_units_test.cpp holds the table to that with the library.
struct UnitRow {
  std::string_view written;
  std::initializer_list<std::string_view> legacy;
  std::initializer_list<std::string_view> kept;
};

const std::array<UnitRow, 9> &unit_rows() {
  static const std::array<UnitRow, 9> rows = {{
      {"degC",
       {"DEG C", "DEG CELSIUS", "DEGREE C", "DEGREES C", "DEGREE CELSIUS", "DEGREES CELSIUS"},
       {"degC", "degc", "deg_c", "deg_C", "degree_C", "degrees_C", "degree_Celsius",
        "degrees_Celsius", "celsius", "Celsius"}},
      {"K", {"DEG K", "DEGREE K", "DEGREES K"}, {"K", "degK", "deg_K"}},
      {"m s-1",
       {"M/S", "M S-1", "M/SEC", "M SEC-1"},
       {"m s-1", "m/s", "m/sec", "m.s-1", "m s**-1"}},
      {"hPa", {"MB", "MBAR", "MBARS", "HPA"}, {"hPa", "mbar", "millibar"}},
      {"Pa", {"PA"}, {"Pa"}},
      {"g kg-1", {"G/KG", "GR/KG", "GM/KG", "G KG-1", "GRAMS/KG", "GRAM/KG"}, {"g kg-1", "g/kg"}},
      {"W m-2",
       {"W/M2", "W/M**2", "W/M^2", "W M-2", "WATTS/M2", "WATTS/M**2"},
       {"W m-2", "W/m2", "W/m^2", "W/m**2", "W m**-2"}},
      {"N m-2", {"N/M2", "N/M**2", "N/M^2", "N M-2"}, {"N m-2", "N/m2", "N/m^2", "N/m**2"}},
      {"m2 s-2", {"M2/S2", "M**2/S**2", "M^2/S^2", "M2 S-2"}, {"m2 s-2", "m2/s2", "m^2/s^2"}},
  }};
  return rows;
}

// One quantity of CF's standard name table that a long name of these files names without
// doubt, and the units (as written) it is written in.
struct NameRow {
  std::initializer_list<std::string_view> long_names; // upper case, one blank between words
  std::string_view standard_name;
  std::initializer_list<std::string_view> units;
};

const std::array<NameRow, 7> &name_rows() {
  static const std::array<NameRow, 7> rows = {{
      {{"SEA SURFACE TEMPERATURE"}, "sea_surface_temperature", {"degC", "K"}},
      {{"AIR TEMPERATURE"}, "air_temperature", {"degC", "K"}},
      {{"SEA LEVEL PRESSURE"}, "air_pressure_at_mean_sea_level", {"hPa", "Pa"}},
      {{"ZONAL WIND"}, "eastward_wind", {"m s-1"}},
      {{"MERIDIONAL WIND"}, "northward_wind", {"m s-1"}},
      {{"WIND SPEED", "SURFACE WIND SPEED"}, "wind_speed", {"m s-1"}},
      {{"SPECIFIC HUMIDITY"}, "specific_humidity", {"g kg-1"}},
  }};
  return rows;
}

// Upper case of ASCII letters, blanks and tabs around dropped, runs of them between words
// made one blank: whatever the locale.
std::string normalized(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank)
      out += ' ';
    blank = false;
    out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

bool listed(std::initializer_list<std::string_view> list, std::string_view text) {
  for (std::string_view entry : list)
    if (entry == text)
      return true;
  return false;
}

// The row whose written or kept spellings the text is, as written.
const UnitRow *row_written_as(std::string_view units) {
  for (const UnitRow &row : unit_rows())
    if (row.written == units || listed(row.kept, units))
      return &row;
  return nullptr;
}

} // namespace

std::string_view udunits_spelling(std::string_view units) {
  if (row_written_as(units))
    return {};
  const std::string key = normalized(units);
  for (const UnitRow &row : unit_rows())
    if (listed(row.legacy, key))
      return row.written;
  return {};
}

std::string_view standard_name_for(std::string_view long_name, std::string_view units) {
  const UnitRow *unit = row_written_as(units);
  if (!unit)
    return {};
  const std::string key = normalized(long_name);
  for (const NameRow &row : name_rows())
    if (listed(row.long_names, key) && listed(row.units, unit->written))
      return row.standard_name;
  return {};
}

#if SEASLAB_UDUNITS
namespace {
struct SystemFree {
  void operator()(ut_system *system) const { ut_free_system(system); }
};
} // namespace

UnitsCheck check_units(std::string_view units) {
  // The table's own spellings parse (tests/cf_units_test.cpp holds them to it): the database,
  // some milliseconds to read, is left unread.
  if (row_written_as(units))
    return UnitsCheck::parses;
  // The database by the path the build found, never by UDUNITS2_XML_PATH: the environment
  // does not steer a run. It is read once, when a run first needs it.
  static const std::unique_ptr<ut_system, SystemFree> system = [] {
    ut_set_error_message_handler(ut_ignore); // its complaints are no messages of ours
    return std::unique_ptr<ut_system, SystemFree>(ut_read_xml(SEASLAB_UDUNITS_XML));
  }();
  if (!system)
    return UnitsCheck::unknown;
  // Units are a short text of printable ASCII; anything else is no unit UDUNITS reads here,
  // and a long text is not handed to its parser.
  if (units.empty() || units.size() > 256)
    return UnitsCheck::fails;
  for (char c : units)
    if (c < 0x20 || c > 0x7e)
      return UnitsCheck::fails;
  const std::string text(units);
  ut_unit *unit = ut_parse(system.get(), text.c_str(), UT_ASCII);
  if (!unit)
    return UnitsCheck::fails;
  ut_free(unit);
  return UnitsCheck::parses;
}
#else
UnitsCheck check_units(std::string_view) { return UnitsCheck::unknown; }
#endif
