// The names unit in process: the descriptor name -o gives and its note, the variable name of
// an operand and the name written for it.
#include "messages.h"
#include "names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// A descriptor name derived from -o that a dot in a directory name cut short is noted once;
// the name itself stays as it always was.
TEST(ControlNameNote, OnlyWhereTheFirstDotIsInADirectoryName) {
  struct Case {
    const char *data_file;
    bool dos;
    std::string ctl; // the control file the note names; empty: no note
  };
  const Case cases[] = {
      {"sub.dir/jan.dat", false, "sub.ctl"},
      {"data.d/out.dat", false, "data.ctl"},
      {"a.b/c/d.e", false, "a.ctl"},
      {"sub.dir\\jan.dat", true, "sub.ctl"},
      {"sub.dir\\jan.dat", false, ""},
      {"./out.dat", false, ""},
      {"run/out.dat", false, ""},
      {"run.new.dat", false, ""},
      {"../x/out.dat", false, ""},
      {"out", false, ""},
  };
  for (const Case &c : cases) {
    RunParameters p;
    p.data_file = c.data_file;
    p.ctl_file = derived_ctl_name(p.data_file);
    std::string note = ctl_name_note(p, c.dos ? kDosHost : kUnixHost);
    EXPECT_EQ(note.empty(), c.ctl.empty()) << c.data_file;
    if (!c.ctl.empty()) {
      EXPECT_EQ(note, messages::ctl_name_note(c.ctl, c.data_file));
    }
  }
  RunParameters named;
  named.data_file = "sub.dir/jan.dat";
  named.ctl_file = "my.ctl";
  named.ctl_named = 1;
  EXPECT_EQ(ctl_name_note(named, kUnixHost), "");
  RunParameters netcdf;
  netcdf.data_file = "sub.dir/jan.dat";
  netcdf.ctl_file = "sub.ctl";
  netcdf.netcdf_file = "x.nc";
  EXPECT_EQ(ctl_name_note(netcdf, kUnixHost), "");
}

TEST(Names, DerivedControlFileName) {
  const std::pair<const char *, const char *> cases[] = {
      {"out.dat", "out.ctl"},
      {"out", "out.ctl"},
      {"run.new.dat", "run.ctl"},
      {"./out.dat", "./out.ctl"},
      {"data.d/out.dat", "data.ctl"},
      {"", ".ctl"},
      {"...", "....ctl"},
      {"..x.y", "..x.ctl"},
      {".hidden", ".hidden.ctl"},
      {"./run/out.dat", "./run/out.ctl"},
  };
  for (auto [data, ctl] : cases)
    EXPECT_EQ(derived_ctl_name(data), ctl) << data;
}

TEST(Names, VariableNameFromTheLastComponent) {
  const std::pair<const char *, const char *> cases[] = {
      {"sst.nc", "sst"},   {"sst", "sst"},
      {"./sst.nc", "sst"}, {"data/sst.nc", "sst"},
      {"..sst.nc", "sst"}, {"air_t.nc", "air_t"},
      {"a.b.c", "a"},      {"...", ""},
      {"data/", ""},       {"dir\\sst.nc", "dir\\sst"},
  };
  for (auto [operand, name] : cases)
    EXPECT_EQ(variable_name(operand, kUnixHost), name) << operand;
  EXPECT_EQ(variable_name("dir\\sst.nc", kDosHost), "sst");
  EXPECT_EQ(variable_name("c:\\data/at.nc", kDosHost), "at");
}

// Underscores are left out of the written name, wherever they stand; a name of underscores
// alone writes none.
TEST(Names, WrittenNameLeavesOutUnderscores) {
  const std::pair<const char *, const char *> cases[] = {
      {"sst", "sst"}, {"air_t", "airt"},   {"sea_surf_temp", "seasurftemp"},
      {"_x_", "x"},   {"a__b", "ab"},      {"__", ""},
      {"", ""},       {"Air_T2", "AirT2"},
  };
  for (auto [variable, written] : cases)
    EXPECT_EQ(written_variable_name(variable), written) << variable;
}

} // namespace
