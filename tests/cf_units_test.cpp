// The units and standard names of the netCDF file, against a table made by hand and, where
// the build has it, against UDUNITS-2 itself.
#include "cf_units.h"

#include <gtest/gtest.h>

#if SEASLAB_UDUNITS
#include <udunits2.h>

#include <memory>
#endif

#include <string>

namespace {

// Every legacy spelling that is mapped, in the case and blanks of the files that use it and
// in others; the spellings kept as they are; and texts nothing maps.
struct Spelling {
  const char *units, *written; // "" where the input's text is written as it stands
};
const Spelling kSpellings[] = {
    {"Deg C", "degC"},
    {"DEG C", "degC"},
    {"deg c", "degC"},
    {"  Deg   C ", "degC"},
    {"Deg C\t", "degC"},
    {"DEG CELSIUS", "degC"},
    {"DEGREE C", "degC"},
    {"Degrees C", "degC"},
    {"DEGREE CELSIUS", "degC"},
    {"Degrees Celsius", "degC"},
    {"DEG K", "K"},
    {"DEGREE K", "K"},
    {"DEGREES K", "K"},
    {"M/S", "m s-1"},
    {"M S-1", "m s-1"},
    {"M/SEC", "m s-1"},
    {"M SEC-1", "m s-1"},
    {" m/s", "m s-1"},
    {"MB", "hPa"},
    {"mb", "hPa"},
    {"MBAR", "hPa"},
    {"MBARS", "hPa"},
    {"HPA", "hPa"},
    {"PA", "Pa"},
    {"G/KG", "g kg-1"},
    {"GR/KG", "g kg-1"},
    {"GM/KG", "g kg-1"},
    {"G KG-1", "g kg-1"},
    {"GRAMS/KG", "g kg-1"},
    {"GRAM/KG", "g kg-1"},
    {"W/M2", "W m-2"},
    {"W/M**2", "W m-2"},
    {"W/M^2", "W m-2"},
    {"W M-2", "W m-2"},
    {"WATTS/M2", "W m-2"},
    {"WATTS/M**2", "W m-2"},
    {"N/M2", "N m-2"},
    {"N/M**2", "N m-2"},
    {"N/M^2", "N m-2"},
    {"N M-2", "N m-2"},
    {"M2/S2", "m2 s-2"},
    {"M**2/S**2", "m2 s-2"},
    {"M^2/S^2", "m2 s-2"},
    {"M2 S-2", "m2 s-2"},
    // Kept: UDUNITS reads them as they are.
    {"degC", ""},
    {"degc", ""},
    {"deg_c", ""},
    {"deg_C", ""},
    {"degree_C", ""},
    {"degrees_C", ""},
    {"degree_Celsius", ""},
    {"degrees_Celsius", ""},
    {"celsius", ""},
    {"Celsius", ""},
    {"K", ""},
    {"degK", ""},
    {"deg_K", ""},
    {"m s-1", ""},
    {"m/s", ""},
    {"m/sec", ""},
    {"m.s-1", ""},
    {"m s**-1", ""},
    {"hPa", ""},
    {"mbar", ""},
    {"millibar", ""},
    {"Pa", ""},
    {"g kg-1", ""},
    {"g/kg", ""},
    {"W m-2", ""},
    {"W/m2", ""},
    {"W/m^2", ""},
    {"W/m**2", ""},
    {"W m**-2", ""},
    {"N m-2", ""},
    {"N/m2", ""},
    {"N/m^2", ""},
    {"N/m**2", ""},
    {"m2 s-2", ""},
    {"m2/s2", ""},
    {"m^2/s^2", ""},
    // Nothing maps without doubt: a count's logarithm, parts per thousand or per trillion,
    // a unit UDUNITS reads right in any case, a prefix or a letter alone.
    {"LOG10 #OBS", ""},
    {"PPT", ""},
    {"OKTAS", ""},
    {"", ""},
    {"METERS", ""},
    {"PERCENT", ""},
    {"DEGC", ""},
    {"DEG_C", ""},
    {"DEGREES_CELSIUS", ""},
    {"DEG_K", ""},
    {"METERS/SECOND", ""},
    {"METRES/SEC", ""},
    {"M", ""},
    {"C", ""},
    {"DEG", ""},
    {"D EG C", ""},
    {"Deg C\n", ""},
    {"M/S/S", ""},
};

TEST(CfUnits, LegacySpellingsTakeTheUdunitsForm) {
  for (const Spelling &s : kSpellings)
    EXPECT_EQ(udunits_spelling(s.units), s.written) << "\"" << s.units << "\"";
}

TEST(CfUnits, StandardNameOnlyWhereTheLongNameSaysWhatTheFieldIs) {
  struct Case {
    const char *long_name, *units, *standard_name;
  } cases[] = {
      {"SEA SURFACE TEMPERATURE", "degC", "sea_surface_temperature"},
      {"sea surface  temperature", "K", "sea_surface_temperature"},
      {"SEA SURFACE TEMPERATURE", "degree_Celsius", "sea_surface_temperature"},
      // Units that are none of that quantity's, or not yet in UDUNITS' spelling.
      {"SEA SURFACE TEMPERATURE", "m s-1", ""},
      {"SEA SURFACE TEMPERATURE", "Deg C", ""},
      {"SEA SURFACE TEMPERATURE", "", ""},
      {"SEA SURFACE TEMPERATURE ANOMALY", "degC", ""},
      {"SEA SURFACE TEMPERATURE CLIMATOLOGY", "degC", ""},
      {"TEMPERATURE", "degC", ""},
      {"AIR TEMPERATURE", "degC", "air_temperature"},
      {"SEA LEVEL PRESSURE", "hPa", "air_pressure_at_mean_sea_level"},
      {"SEA LEVEL PRESSURE", "Pa", "air_pressure_at_mean_sea_level"},
      {"ZONAL WIND", "m s-1", "eastward_wind"},
      {"ZONAL WIND", "m/s", "eastward_wind"},
      {"MERIDIONAL WIND", "m s-1", "northward_wind"},
      {"WIND SPEED", "m s-1", "wind_speed"},
      {"SURFACE WIND SPEED", "m s-1", "wind_speed"},
      {"SPECIFIC HUMIDITY", "g kg-1", "specific_humidity"},
      {"SEA-AIR TEMPERATURE DIFFERENCE", "degC", ""},
      {"WIND STRESS", "N m-2", ""},
      {"", "degC", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(standard_name_for(c.long_name, c.units), c.standard_name)
        << c.long_name << " / " << c.units;
}

#if SEASLAB_UDUNITS
struct SystemFree {
  void operator()(ut_system *system) const { ut_free_system(system); }
};
struct UnitFree {
  void operator()(ut_unit *unit) const { ut_free(unit); }
};

// UDUNITS itself: every written form parses; every mapped spelling fails or means another
// unit as written (else mapping it would be needless); every kept one means its unit.
TEST(CfUnits, TheTableHoldsAgainstUdunits) {
  ut_set_error_message_handler(ut_ignore);
  std::unique_ptr<ut_system, SystemFree> system(ut_read_xml(SEASLAB_UDUNITS_XML));
  ASSERT_TRUE(system);
  auto parse = [&](const std::string &text) {
    return std::unique_ptr<ut_unit, UnitFree>(ut_parse(system.get(), text.c_str(), UT_ASCII));
  };
  // The kept spellings, each with the unit it is.
  const std::pair<const char *, const char *> kept[] = {
      {"degc", "degC"},      {"deg_C", "degC"},     {"celsius", "degC"},
      {"degK", "K"},         {"m/s", "m s-1"},      {"m/sec", "m s-1"},
      {"m.s-1", "m s-1"},    {"m s**-1", "m s-1"},  {"mbar", "hPa"},
      {"millibar", "hPa"},   {"g/kg", "g kg-1"},    {"W/m2", "W m-2"},
      {"W/m^2", "W m-2"},    {"W/m**2", "W m-2"},   {"W m**-2", "W m-2"},
      {"N/m2", "N m-2"},     {"N/m^2", "N m-2"},    {"N/m**2", "N m-2"},
      {"m2/s2", "m2 s-2"},   {"m^2/s^2", "m2 s-2"}, {"degree_Celsius", "degC"},
      {"degrees_C", "degC"}, {"deg_K", "K"}};
  for (const Spelling &s : kSpellings) {
    if (*s.written == '\0')
      continue;
    auto target = parse(s.written);
    ASSERT_TRUE(target) << s.written;
    auto as_written = parse(s.units);
    EXPECT_TRUE(!as_written || ut_compare(as_written.get(), target.get()) != 0)
        << "\"" << s.units << "\" needs no mapping";
  }
  for (const auto &[spelling, unit] : kept) {
    auto a = parse(spelling), b = parse(unit);
    ASSERT_TRUE(a && b) << spelling;
    EXPECT_EQ(ut_compare(a.get(), b.get()), 0) << spelling;
  }
}

TEST(CfUnits, CheckedByUdunits) {
  struct Case {
    const char *units;
    UnitsCheck check;
  } cases[] = {{"m s-1", UnitsCheck::parses},     {"degC", UnitsCheck::parses},
               {"LOG10 #OBS", UnitsCheck::fails}, {"Deg C", UnitsCheck::fails},
               {"", UnitsCheck::fails},           {"m\x01", UnitsCheck::fails},
               {"m\xb0", UnitsCheck::fails}};
  for (const Case &c : cases)
    EXPECT_EQ(check_units(c.units), c.check) << c.units;
  EXPECT_EQ(check_units(std::string(300, 'm')), UnitsCheck::fails);
  // A NUL would end the text UDUNITS sees: "m" parses, the whole does not.
  EXPECT_EQ(check_units(std::string("m\0s", 3)), UnitsCheck::fails);
}
#endif

} // namespace
