// The pairs the program writes, opened by the real readers: GrADS and CDO.
#include "e2e.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

using e2e::Workspace;
using fixture::CompactFile;

namespace {

using harness::on_path;

// One point GrADS is asked for: window indices (1-based), time step, variable.
struct Probe {
  std::string var;
  int x, y, t;
};

struct Seen {
  double lon, lat, value;
};

struct GradsRun {
  std::string size_line;
  std::vector<Seen> seen;
  std::string output;
};

// Opens ctl in GrADS (batch, no display) from directory cwd and reads the probes.
GradsRun grads_probe(const std::string &cwd, const std::string &ctl,
                     const std::vector<Probe> &probes) {
  std::string script = "function main(args)\n'open " + harness::descriptor_for_tools(cwd, ctl) +
                       "'\n'q file'\nf = result\n"
                       "say 'SIZE ' sublin(f,5)\n";
  for (const Probe &p : probes)
    script += "'set x " + std::to_string(p.x) + "'\n'set y " + std::to_string(p.y) + "'\n'set t " +
              std::to_string(p.t) +
              "'\n'q dims'\nd = result\nl2 = sublin(d,2)\nl3 = sublin(d,3)\n'd " + p.var +
              "'\nv = result\nsay 'PROBE ' subwrd(l2,6) ' ' subwrd(l3,6) ' ' subwrd(v,4)\n";
  script += "'quit'\n";
  harness::TempDir scripts;
  std::FILE *f = std::fopen((scripts / "probe.gs").c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  auto r = harness::run(on_path("grads"), {"-blc", "run " + (scripts / "probe.gs")}, cwd);
  GradsRun run;
  run.output = r.out + r.err;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("SIZE ", 0) == 0)
      run.size_line = line.substr(5);
    if (line.rfind("PROBE ", 0) == 0) {
      Seen s{};
      std::istringstream(line.substr(6)) >> s.lon >> s.lat >> s.value;
      run.seen.push_back(s);
    }
  }
  return run;
}

// GrADS prints values to about five significant digits, and missing as its own -9.99e+08.
void expect_value(double seen, float want) {
  if (want == -1.0e10f)
    EXPECT_EQ(seen, -9.99e8);
  else
    EXPECT_NEAR(seen, want, 1e-4 * std::max(1.0, std::fabs(double(want))));
}

class Grads : public testing::Test {
protected:
  void SetUp() override {
    if (on_path("grads").empty())
      GTEST_SKIP() << "grads is not installed (script/bootstrap installs it)";
  }
};

TEST_F(Grads, OpensTheDefaultRunWithTheInputsValues) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("sst.nc", f);
  ASSERT_EQ(ws.run({"-m", "1,3", "sst.nc"}).status, 0);
  std::vector<Probe> probes;
  for (int k : {0, 777, 20000, 42163})
    probes.push_back({"sst", f.lon.values[k], f.lat.values[k], 1 + k % 3});
  probes.push_back({"sst", 2, 1, 2}); // cell 1 is land in the standard layout
  GradsRun g = grads_probe(ws.dir.path(), "osma.ctl", probes);
  EXPECT_EQ(g.size_line, "  Xsize = 360  Ysize = 180  Zsize = 1  Tsize = 3  Esize = 1") << g.output;
  ASSERT_EQ(g.seen.size(), probes.size()) << g.output;
  for (size_t n = 0; n < probes.size(); ++n) {
    const Probe &p = probes[n];
    e2e::Grid grid = e2e::expected_grid(f, p.t, 0);
    EXPECT_DOUBLE_EQ(g.seen[n].lon, p.x - 0.5);
    EXPECT_DOUBLE_EQ(g.seen[n].lat, p.y - 90.5);
    expect_value(g.seen[n].value, grid[(p.y - 1) * 360 + (p.x - 1)]);
  }
}

TEST_F(Grads, SwappedStridedAnomalyWindowOfTwoVariables) {
  Workspace ws;
  CompactFile a = fixture::standard_file(fixture::kOceanPoints, 3);
  CompactFile b = fixture::standard_file(fixture::kOceanPoints, 3);
  b.anom.scale = 0.01f;
  ws.write("sst.nc", a);
  ws.write("air_t.nc", b);
  // Columns 1,3,...,359 of the swapped grid, rows 31..150 step 3, Jun-Aug of 1946-1947.
  auto r = ws.run({"-s", "-i", "1,360,2", "-j", "31,150,3", "-m", "6,8", "-y", "46,47", "-o",
                   "win.dat", "sst.nc", "air_t.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Probe> probes = {{"sst", 1, 1, 1},    {"airt", 180, 40, 6}, {"sst", 91, 17, 4},
                               {"airt", 37, 23, 2}, {"sst", 150, 33, 5},  {"airt", 2, 2, 3}};
  GradsRun g = grads_probe(ws.dir.path(), "win.ctl", probes);
  EXPECT_EQ(g.size_line, "  Xsize = 180  Ysize = 40  Zsize = 1  Tsize = 6  Esize = 1") << g.output;
  ASSERT_EQ(g.seen.size(), probes.size()) << g.output;
  for (size_t n = 0; n < probes.size(); ++n) {
    const Probe &p = probes[n];
    // Time step t is the (t-1)-th of years 46,47 x months 6,7,8.
    int year = 46 + (p.t - 1) / 3, month = 6 + (p.t - 1) % 3;
    int column = (p.x - 1) * 2, row = 30 + (p.y - 1) * 3; // of the swapped grid
    e2e::Grid grid = e2e::swapped(e2e::expected_grid(p.var == "sst" ? a : b, month, year));
    EXPECT_DOUBLE_EQ(g.seen[n].lon, column - 179.5);
    EXPECT_DOUBLE_EQ(g.seen[n].lat, row - 89.5);
    expect_value(g.seen[n].value, grid[row * 360 + column]);
  }
}

TEST_F(Grads, FindsTheDataFileFromAnyDirectory) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("sst.nc", f);
  ASSERT_EQ(mkdir((ws / "run").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((ws / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(ws.run({"-m", "5,5", "-o", "run/out.dat", "sst.nc"}).status, 0);
  int k = 12345;
  Probe p{"sst", f.lon.values[k], f.lat.values[k], 1};
  float want = e2e::expected_grid(f, 5, 0)[(p.y - 1) * 360 + (p.x - 1)];
  for (auto [cwd, ctl] : {std::pair{ws.dir.path(), std::string("run/out.ctl")},
                          std::pair{ws / "elsewhere", ws / "run/out.ctl"}}) {
    GradsRun g = grads_probe(cwd, ctl, {p});
    ASSERT_EQ(g.seen.size(), 1u) << g.output;
    expect_value(g.seen[0].value, want);
  }
}

// CDO turns a pair into netCDF: the values bit for bit and the axes of the descriptor.

std::vector<float> read_nc_floats(int ncid, const char *name) {
  int varid;
  EXPECT_EQ(nc_inq_varid(ncid, name, &varid), NC_NOERR) << name;
  int ndims, dims[NC_MAX_VAR_DIMS];
  nc_inq_varndims(ncid, varid, &ndims);
  nc_inq_vardimid(ncid, varid, dims);
  size_t total = 1;
  for (int d = 0; d < ndims; ++d) {
    size_t length;
    nc_inq_dimlen(ncid, dims[d], &length);
    total *= length;
  }
  std::vector<float> values(total);
  EXPECT_EQ(nc_get_var_float(ncid, varid, values.data()), NC_NOERR) << name;
  return values;
}

TEST(Cdo, ImportBinaryGivesTheSameValuesAndAxes) {
  if (on_path("cdo").empty())
    GTEST_SKIP() << "cdo is not installed (script/bootstrap installs it)";
  Workspace ws;
  CompactFile f = fixture::standard_file(fixture::kOceanPoints, 2);
  ws.write("sst.nc", f);
  ASSERT_EQ(
      ws.run({"-X", "-60,59,3", "-Y", "-30,29,2", "-m", "2,3", "-y", "45,46", "sst.nc"}).status, 0);
  auto r = harness::run(on_path("cdo"),
                        {"-s", "-f", "nc", "import_binary",
                         harness::descriptor_for_tools(ws.dir.path(), "osma.ctl"), "out.nc"},
                        ws.dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  int ncid;
  ASSERT_EQ(nc_open((ws / "out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  std::vector<float> lon = read_nc_floats(ncid, "lon"), lat = read_nc_floats(ncid, "lat");
  std::vector<float> sst = read_nc_floats(ncid, "sst");
  nc_close(ncid);
  // -X -60,59,3: indices 120..239 step 3 of the swapped grid, centred at 60.5 W, 57.5 W, ...
  ASSERT_EQ(lon.size(), 40u);
  for (size_t k = 0; k < lon.size(); ++k)
    EXPECT_EQ(lon[k], -60.5f + 3.0f * k);
  // -Y -30,29,2: indices 60..119 step 2, centred at 30.5 S, 28.5 S, ...
  ASSERT_EQ(lat.size(), 30u);
  for (size_t k = 0; k < lat.size(); ++k)
    EXPECT_EQ(lat[k], -30.5f + 2.0f * k);
  std::vector<float> want;
  for (int year = 45; year <= 46; ++year)
    for (int month = 2; month <= 3; ++month)
      e2e::append(want, e2e::window(e2e::swapped(e2e::expected_grid(f, month, year)), 120, 239, 3,
                                    60, 119, 2));
  EXPECT_TRUE(e2e::same_bits(sst, want));
}

// The README's box in degrees, 120 E to 70 W and 30 S to 30 N, is what CDO's sellonlatbox
// with those edges selects from the whole globe, point for point.
TEST(Cdo, DegreeBoxIsTheBoxSellonlatboxSelects) {
  if (on_path("cdo").empty())
    GTEST_SKIP() << "cdo is not installed (script/bootstrap installs it)";
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("sst.nc", f);
  ASSERT_EQ(ws.run({"-m", "1,1", "-o", "all.dat", "sst.nc"}).status, 0);
  ASSERT_EQ(
      ws.run({"-m", "1,1", "-X", "121,290,1", "-Y", "-29,30,1", "-o", "box.dat", "sst.nc"}).status,
      0);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-s", "-f", "nc", "import_binary",
                                 harness::descriptor_for_tools(ws.dir.path(), "all.ctl"), "all.nc"},
        std::vector<std::string>{"-s", "sellonlatbox,120,290,-30,30", "all.nc", "cdo_box.nc"}}) {
    auto r = harness::run(on_path("cdo"), args, ws.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  int ncid;
  ASSERT_EQ(nc_open((ws / "cdo_box.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  std::vector<float> lon = read_nc_floats(ncid, "lon"), lat = read_nc_floats(ncid, "lat");
  std::vector<float> sst = read_nc_floats(ncid, "sst");
  nc_close(ncid);
  ASSERT_EQ(lon.size(), 170u); // centred at 120.5 E ... 289.5 E, across the date line
  for (size_t k = 0; k < lon.size(); ++k)
    EXPECT_EQ(lon[k], 120.5f + k);
  ASSERT_EQ(lat.size(), 60u); // centred at 29.5 S ... 29.5 N
  for (size_t k = 0; k < lat.size(); ++k)
    EXPECT_EQ(lat[k], -29.5f + k);
  std::vector<float> want = e2e::window(e2e::expected_grid(f, 1, 0), 121, 290, 1, 61, 120, 1);
  EXPECT_TRUE(e2e::same_bits(sst, want));
  EXPECT_TRUE(e2e::same_bits(ws.floats("box.dat"), want));
}

// A descriptor written away from its data file names it by a path on its DSET line, of
// which GrADS reads 511 characters: one character more is refused before any file is touched.
TEST(GradsLineLength, TheLongestDsetLineGradsReadsAndOneMore) {
  struct Case {
    size_t line_length;
    int status;
  } cases[] = {{511, 0}, {512, 1}};
  for (const Case &c : cases) {
    Workspace ws;
    CompactFile f = fixture::standard_file();
    ws.write("sst.nc", f);
    ASSERT_EQ(mkdir((ws / "c").c_str(), 0755), 0);
    // "DSET    ^../" + chain + "/x.dat": the chain of directories fills the rest.
    size_t left = c.line_length - 18;
    std::string chain;
    while (left > 0) {
      size_t part = left <= 200 ? left : 100;
      chain += (chain.empty() ? "" : "/") + std::string(part, 'd');
      ASSERT_EQ(mkdir((ws / chain).c_str(), 0755), 0);
      left -= part + (left <= 200 ? 0 : 1);
    }
    ASSERT_EQ(symlink((ws / "sst.nc").c_str(), (ws / (chain + "/sst.nc")).c_str()), 0);
    const std::string dset = "DSET    ^../" + chain + "/x.dat";
    ASSERT_EQ(dset.size(), c.line_length);
    auto r = harness::run(e2e::seaslab(),
                          {"-m", "1,1", "-o", "x.dat", "-c", ws / "c/x.ctl", "sst.nc"}, ws / chain);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, "seaslab: the descriptor would name the data file \"" + dset.substr(8) +
                           "\", longer than the 503 characters GrADS reads of it: write the "
                           "descriptor (-c) into the data file's directory\n");
      EXPECT_FALSE(ws.has("c/x.ctl"));
      EXPECT_FALSE(ws.has(chain + "/x.dat"));
      continue;
    }
    EXPECT_EQ(ws.text("c/x.ctl").substr(0, c.line_length + 1), dset + "\n");
    if (on_path("grads").empty())
      continue; // the line's length is checked; GrADS would show it is read whole
    int x = f.lon.values[0], y = f.lat.values[0];
    GradsRun g = grads_probe(ws.dir.path(), "c/x.ctl", {{"sst", x, y, 1}});
    ASSERT_EQ(g.seen.size(), 1u) << g.output;
    expect_value(g.seen[0].value, e2e::expected_grid(f, 1, 0)[(y - 1) * 360 + (x - 1)]);
  }
}

// -B against CDO itself: the box's window of a run equals what sellonlatbox with the same
// numbers selects from the whole globe, coordinates and values, on boxes inside the grid,
// across Greenwich, across the date line, with latitudes reversed and the whole globe.
TEST(Cdo, BoxOptionSelectsWhatSellonlatboxSelects) {
  if (on_path("cdo").empty())
    GTEST_SKIP() << "cdo is not installed (script/bootstrap installs it)";
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("sst.nc", f);
  ASSERT_EQ(ws.run({"-m", "1,1", "-o", "all.dat", "sst.nc"}).status, 0);
  auto imported = harness::run(on_path("cdo"),
                               {"-s", "-f", "nc", "import_binary",
                                harness::descriptor_for_tools(ws.dir.path(), "all.ctl"), "all.nc"},
                               ws.dir.path());
  ASSERT_EQ(imported.status, 0) << imported.err;
  for (const char *box :
       {"190,240,-5,5", "-10,10,-5,5", "170,-170,-30,30", "-80,-20,10,-10", "5,-5,3,-3",
        "359,1,0,1", "-180,180,-90,90", "0,360,-90,90", "-180,360,60,90", "300,20,-90,-80"}) {
    SCOPED_TRACE(box);
    auto r = ws.run({"-m", "1,1", "-B", box, "-o", "box.dat", "sst.nc"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-s", "-f", "nc", "import_binary",
                                   harness::descriptor_for_tools(ws.dir.path(), "box.ctl"),
                                   "ours.nc"},
          std::vector<std::string>{"-s", std::string("sellonlatbox,") + box, "all.nc", "cdo.nc"}}) {
      auto c = harness::run(on_path("cdo"), args, ws.dir.path());
      ASSERT_EQ(c.status, 0) << c.err;
    }
    std::vector<float> got[3], want[3];
    for (auto [name, values] : {std::pair{"ours.nc", got}, std::pair{"cdo.nc", want}}) {
      int ncid;
      ASSERT_EQ(nc_open((ws / name).c_str(), NC_NOWRITE, &ncid), NC_NOERR);
      values[0] = read_nc_floats(ncid, "lon");
      values[1] = read_nc_floats(ncid, "lat");
      values[2] = read_nc_floats(ncid, "sst");
      nc_close(ncid);
    }
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got[1], want[1]);
    EXPECT_TRUE(e2e::same_bits(got[2], want[2]));
    EXPECT_GT(want[2].size(), 0u);
    ASSERT_EQ(std::remove((ws / "ours.nc").c_str()), 0);
    ASSERT_EQ(std::remove((ws / "cdo.nc").c_str()), 0);
  }
}

} // namespace
