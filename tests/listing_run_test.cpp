// The listing (-l) end to end: one block per file on stdout, nothing written; a file a
// conversion would refuse gets that refusal and the next file is still listed; the status is
// the first refusal's. Which options go with -l is the in-process table's (options_test.cpp).
#include "e2e.h"
#include "messages.h"

#include <gtest/gtest.h>

#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using e2e::crlf;
using e2e::crlf_on;
using e2e::Files;
using e2e::files_in;
using e2e::Workspace;
using e2e::write_file;
using fixture::CompactFile;

namespace {

// Adds text attributes to a variable of a file written by the fixture.
void add_text_attribute(const std::string &path, const char *var, const char *name,
                        const std::string &value) {
  int ncid, varid;
  ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &ncid), NC_NOERR);
  ASSERT_EQ(nc_redef(ncid), NC_NOERR);
  ASSERT_EQ(nc_inq_varid(ncid, var, &varid), NC_NOERR);
  ASSERT_EQ(nc_put_att_text(ncid, varid, name, value.size(), value.data()), NC_NOERR);
  ASSERT_EQ(nc_close(ncid), NC_NOERR);
}

const std::string kSstBlock = "sst.nc: netCDF classic (CDF-1), 42164 points\n"
                              "  clm: months 1-12, scale_factor 0.01, add_offset 15\n"
                              "  anom: none\n";

TEST(ListOption, OneBlockPerFileAndNoFileWritten) {
  for (const std::string &exe : e2e::programs()) {
    SCOPED_TRACE(exe);
    Workspace ws;
    ws.write("sst.nc", fixture::standard_file());
    CompactFile uwnd = fixture::standard_file(fixture::kOceanPoints, 3);
    uwnd.format = NC_64BIT_OFFSET;
    ws.write("uwnd.nc", uwnd);
    add_text_attribute(ws / "uwnd.nc", "clm", "units", "m/s");
    add_text_attribute(ws / "uwnd.nc", "clm", "long_name", "zonal wind");
    add_text_attribute(ws / "uwnd.nc", "anom", "long_name", "zonal wind \"anomaly\"\n");
    ASSERT_EQ(mkdir((ws / "d").c_str(), 0755), 0);
    ws.write("d/at.nc", fixture::standard_file());
    // Months past the twelfth a run can ask for are cut off: the listing reads none of them.
    for (bool anomalies : {false, true}) {
      CompactFile longer = fixture::standard_file(fixture::kOceanPoints, anomalies ? 1 : 0);
      longer.months = 14;
      longer.clm.values.resize(size_t{14} * fixture::kOceanPoints, 7);
      if (anomalies)
        longer.anom.values.resize(size_t{14} * fixture::kOceanPoints, 7);
      const std::string name = anomalies ? "anom14.nc" : "clm14.nc";
      ws.write(name, longer);
      struct stat st;
      ASSERT_EQ(stat((ws / name).c_str(), &st), 0);
      ASSERT_EQ(truncate((ws / name).c_str(), st.st_size - 2 * 2 * fixture::kOceanPoints), 0);
    }
    // Of two attributes of one name, the first is shown, as the library reads it.
    CompactFile twice = fixture::standard_file();
    twice.clm.text_attributes = {{"units", "degC"}, {"unitX", "K"}};
    ws.write("twice.nc", twice);
    std::string bytes = ws.text("twice.nc");
    ASSERT_NE(bytes.find("unitX"), std::string::npos);
    bytes.replace(bytes.find("unitX"), 5, "units");
    std::ofstream(ws / "twice.nc", std::ios::binary) << bytes;
    Files before = files_in(ws);
    auto r = ws.run(
        {"-d", "", "-l", "sst.nc", "uwnd.nc", "d/at.nc", "clm14.nc", "anom14.nc", "twice.nc"}, exe);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              crlf_on(exe, kSstBlock + "uwnd.nc: netCDF 64-bit offset (CDF-2), 42164 points\n"
                                       "  clm: months 1-12, scale_factor 0.01, add_offset 15\n"
                                       "       long_name \"zonal wind\", units \"m/s\"\n"
                                       "  anom: 1945-1947 (-y 45,47), months 1-12, scale_factor "
                                       "0.001, add_offset -0.5\n"
                                       "        long_name \"zonal wind \\\"anomaly\\\"\\x0a\"\n"
                                       "d/at.nc: netCDF classic (CDF-1), 42164 points\n"
                                       "  clm: months 1-12, scale_factor 0.01, add_offset 15\n"
                                       "  anom: none\n"
                                       "clm14.nc: netCDF classic (CDF-1), 42164 points\n"
                                       "  clm: months 1-14, scale_factor 0.01, add_offset 15\n"
                                       "  anom: none\n"
                                       "anom14.nc: netCDF classic (CDF-1), 42164 points\n"
                                       "  clm: months 1-14, scale_factor 0.01, add_offset 15\n"
                                       "  anom: 1945-1945 (-y 45,45), months 1-14, scale_factor "
                                       "0.001, add_offset -0.5\n"
                                       "twice.nc: netCDF classic (CDF-1), 42164 points\n"
                                       "  clm: months 1-12, scale_factor 0.01, add_offset 15\n"
                                       "       units \"degC\"\n"
                                       "  anom: none\n"));
    EXPECT_EQ(files_in(ws), before);
  }
}

// The years of anom whose values, as the host unpacks them, are all zero: every month a run
// can ask for and every point it reads, and only those. 500 x 0.001 - 0.5 is zero in two
// float roundings, 2.4e-8 in one (the DOS build's).
TEST(ListOption, NamesTheYearsOfAnomThatHoldOnlyZeros) {
  Workspace ws;
  CompactFile f = fixture::standard_file(fixture::kOceanPoints + 1, 5);
  f.months = 13; // the thirteenth month no run can ask for
  f.clm.values.assign(static_cast<size_t>(f.months) * f.points, 7);
  f.anom.values.assign(static_cast<size_t>(f.years) * f.months * f.points, 500);
  auto at = [&](int year, int month, int point) -> short & {
    return f.anom.values[(static_cast<size_t>(year) * f.months + month) * f.points + point];
  };
  for (int year = 0; year < f.years; ++year) {
    at(year, 12, 5) = 1;                    // month 13
    at(year, 0, fixture::kOceanPoints) = 1; // past the points read
  }
  at(1, 3, 100) = 0;                          // 1946: one value of April is -0.5
  at(2, 11, fixture::kOceanPoints - 1) = 501; // 1947: the last value a run reads
  ws.write("uwnd.nc", f);
  const std::string head = "uwnd.nc: netCDF classic (CDF-1), 42165 points\n"
                           "  clm: months 1-13, scale_factor 0.01, add_offset 15\n"
                           "  anom: 1945-1949 (-y 45,49), months 1-13, scale_factor 0.001, "
                           "add_offset -0.5\n";
  auto r = ws.run({"-l", "uwnd.nc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head + "        years holding only zeros: 1945, 1948-1949\n");
  if (!e2e::seaslab_dos().empty()) {
    auto dos = ws.run({"-l", "uwnd.nc"}, e2e::seaslab_dos());
    EXPECT_EQ(dos.status, 0) << dos.err;
    EXPECT_EQ(dos.out, crlf(head));
  }
  // Stored zeros are zeros on both hosts.
  f.anom.offset = 0.0f;
  f.anom.values.assign(f.anom.values.size(), 0);
  at(0, 0, 0) = 3;
  ws.write("uwnd.nc", f);
  const std::string zeros = "uwnd.nc: netCDF classic (CDF-1), 42165 points\n"
                            "  clm: months 1-13, scale_factor 0.01, add_offset 15\n"
                            "  anom: 1945-1949 (-y 45,49), months 1-13, scale_factor 0.001, "
                            "add_offset 0\n"
                            "        years holding only zeros: 1946-1949\n";
  for (const std::string &exe : e2e::programs()) {
    auto z = ws.run({"-l", "uwnd.nc"}, exe);
    EXPECT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(z.out, crlf_on(exe, zeros));
  }
}

TEST(ListOption, RefusedFilesGetTheConversionsRefusalAndTheNextIsListed) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  CompactFile cut = fixture::standard_file(fixture::kOceanPoints, 2);
  ws.write("cut.nc", cut);
  struct stat st;
  ASSERT_EQ(stat((ws / "cut.nc").c_str(), &st), 0);
  ASSERT_EQ(truncate((ws / "cut.nc").c_str(), st.st_size - 2), 0);
  write_file(ws / "bad.nc", "not netCDF at all");
  CompactFile no_lon = fixture::standard_file();
  no_lon.lon.present = false;
  ws.write("nolon.nc", no_lon);
  CompactFile float_clm = fixture::standard_file();
  float_clm.clm.type = NC_FLOAT;
  ws.write("float.nc", float_clm);
  ws.write("few.nc", fixture::standard_file(16));
  CompactFile no_field = fixture::standard_file();
  no_field.clm.present = false;
  ws.write("nofield.nc", no_field);
  Files before = files_in(ws);
  // Names the rules of file names refuse: too long, a leading blank, no variable name.
  const std::string long_name = std::string(77, 'n') + ".nc";
  auto r = ws.run({"-l", "cut.nc", "sst.nc", "bad.nc", "missing.nc", "nolon.nc", "float.nc",
                   "few.nc", "nofield.nc", long_name, " sst.nc", "...", "sst.nc"});
  EXPECT_EQ(r.status, 1); // cut.nc's, the first refusal
  EXPECT_EQ(r.out, kSstBlock + kSstBlock);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.err.substr(at, end + 1 - at));
  ASSERT_EQ(lines.size(), 13u) << r.err;
  EXPECT_EQ(lines[0], "get_osma: cut.nc: truncated file: " + std::to_string(st.st_size - 2) +
                          " bytes, variable \"anom\" needs " + std::to_string(st.st_size) + "\n");
  EXPECT_TRUE(e2e::library_line(lines[1], messages::library_open("bad.nc"))) << lines[1];
  EXPECT_TRUE(e2e::library_line(lines[2], messages::library_open("missing.nc"))) << lines[2];
  EXPECT_EQ(lines[3], "seaslab: nolon.nc: not a compact OSMA file: no variable \"lon\"\n");
  EXPECT_TRUE(e2e::library_line(lines[4], "ncvarid: ")) << lines[4];
  EXPECT_EQ(lines[5], "get_osma: float.nc: variable \"clm\" is not a 2-dimensional short\n");
  EXPECT_EQ(lines[6], "seaslab: few.nc: \"lon\" holds 16 points; the run reads 42164\n");
  EXPECT_TRUE(e2e::library_line(lines[7], "ncvarget: ")) << lines[7];
  // A file of neither field is told so, and refused as a default run would be: nothing listed.
  EXPECT_EQ(lines[8],
            "seaslab: nofield.nc: not a compact OSMA file: neither \"clm\" nor \"anom\"\n");
  EXPECT_TRUE(e2e::library_line(lines[9], "ncvarid: ")) << lines[9];
  EXPECT_EQ(lines[10], messages::kNameTooLong + "\"" + long_name + "\"\n");
  EXPECT_EQ(lines[11], messages::kBlankName + "\" sst.nc\"\n");
  EXPECT_EQ(lines[12], messages::no_variable_name("...") + "\n");
  EXPECT_EQ(files_in(ws), before);
  // The same refusals as a conversion of the file gives.
  auto converted = ws.run({"-y", "46,46", "cut.nc"});
  EXPECT_EQ(converted.status, 1);
  EXPECT_EQ(converted.err, lines[0]);
  // Alone, a file refused in the library's words ends with the library's status.
  EXPECT_EQ(ws.run({"-l", "bad.nc"}).status, 3);
  // A name refused is a refusal like any other: the status is the first refusal's.
  auto named_first = ws.run({"-l", "sst.nc", long_name, "bad.nc", "sst.nc"});
  EXPECT_EQ(named_first.status, 1);
  EXPECT_EQ(named_first.out, kSstBlock + kSstBlock);
  EXPECT_EQ(ws.run({"-l", "bad.nc", long_name}).status, 3);
}

// A caller that ignores SIGCHLD (as some services and wrappers leave it) would have the
// listing's children reaped before it waits for them: every file is listed all the same.
TEST(ListOption, EveryFileIsListedWhereTheCallerIgnoresChildren) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  auto r = harness::run(e2e::seaslab(), {"-l", "sst.nc", "sst.nc", "sst.nc"}, ws.dir.path(), {},
                        {SIGCHLD});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kSstBlock + kSstBlock + kSstBlock);
}

// The listing is all -l writes: where stdout cannot take it, one line says so, status 1,
// however many files there are.
TEST(ListOption, AListingThatCannotBeWrittenEndsWithOneLine) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  const std::string files = " -l sst.nc sst.nc sst.nc";
  struct Case {
    const char *what;
    harness::Result r;
    int error;
  } cases[] = {
      {"stdout closed",
       harness::run(e2e::seaslab(), {"-l", "sst.nc", "sst.nc", "sst.nc"}, ws.dir.path(),
                    {STDOUT_FILENO}),
       EBADF},
      {"stdout a full device",
       harness::run(
           "/bin/sh",
           {"-c", "exec " + harness::shell_command(e2e::seaslab()) + files + " >/dev/full"},
           ws.dir.path()),
       ENOSPC},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.r.status, 1) << c.what;
    EXPECT_EQ(c.r.err, messages::kStandardOutput + std::string(std::strerror(c.error)) + "\n")
        << c.what;
    EXPECT_EQ(c.r.out, "") << c.what;
  }
}

// A block larger than a pipe holds (64 KiB): the long_name and units of both fields at
// their longest, every byte a control character, shown as four. It is listed whole, and the
// next file after it. (timeout only ends a hang; nothing here depends on how long it takes.)
TEST(ListOption, ABlockLargerThanAPipeHoldsIsListedWhole) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  CompactFile big = fixture::standard_file(fixture::kOceanPoints, 1);
  const std::string controls(4096, '\x01');
  std::string shown;
  for (size_t k = 0; k < controls.size(); ++k)
    shown += "\\x01";
  big.clm.text_attributes = {{"long_name", controls}, {"units", controls}};
  big.anom.text_attributes = big.clm.text_attributes;
  ws.write("big.nc", big);
  auto r = harness::run(
      "/bin/sh",
      {"-c", "exec timeout 120 " + harness::shell_command(e2e::seaslab()) + " -l big.nc sst.nc"},
      ws.dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string attributes = "long_name \"" + shown + "\", units \"" + shown + "\"\n";
  const std::string block = "big.nc: netCDF classic (CDF-1), 42164 points\n"
                            "  clm: months 1-12, scale_factor 0.01, add_offset 15\n"
                            "       " +
                            attributes +
                            "  anom: 1945-1945 (-y 45,45), months 1-12, scale_factor 0.001, "
                            "add_offset -0.5\n"
                            "        " +
                            attributes;
  ASSERT_GT(block.size(), 64u << 10);
  EXPECT_TRUE(r.out == block + kSstBlock) << r.out.size() << " bytes: " << r.err;
}

// A reader of the listing that has gone (seaslab -l ... | head -1): the listing ends by
// SIGPIPE, as a filter does, without a line per file that it "ended by signal 13".
TEST(ListOption, AReaderThatHasGoneEndsTheListingQuietly) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]); // the reader is gone before the first block is written
  harness::Setup setup;
  setup.defaulted = {SIGPIPE};
  setup.out_fd = ends[1];
  harness::Result r = harness::run_set_up(e2e::seaslab(), {"-l", "sst.nc", "sst.nc", "sst.nc"},
                                          ws.dir.path(), setup);
  close(ends[1]);
  EXPECT_EQ(r.signal, SIGPIPE) << r.status;
  EXPECT_EQ(r.err, "");
}

} // namespace
