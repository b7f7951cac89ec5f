// The GrADS descriptor's text in process: every section's lines for the windows, swaps,
// strides and time ranges a run can ask for, and the note on a misdated time axis.
#include "grads_ctl.h"

#include "harness.h"
#include "messages.h"
#include "names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string descriptor_text(const RunParameters &p, const Inputs &inputs,
                            const HostConventions &host) {
  return harness::written([&](int fd) {
    write_ctl(window_of(p), inputs, p.data_file, p.ctl_file, File(open_text_stream(fd, host)));
  });
}

RunParameters window(int i1, int i2, int idel, int j1, int j2, int jdel) {
  RunParameters p;
  p.i1 = i1, p.i2 = i2, p.idel = idel;
  p.j1 = j1, p.j2 = j2, p.jdel = jdel;
  return p;
}

// The descriptor: text only, the same on every processor.

TEST(Descriptor, TextOfASwappedStridedWindow) {
  RunParameters p = window(170, 190, 2, 90, 120, 3);
  p.swap = 1;
  p.m1 = 6, p.m2 = 8, p.y1 = 50, p.y2 = 52;
  const Inputs inputs = {{"data/air_t.nc", "air_t", written_variable_name("air_t"), {}},
                         {"sst.nc", "sst", written_variable_name("sst"), {}}};
  const std::string text = "DSET    ^osma.dat\n"
                           "TITLE   OSMA Analyzed fields\n"
                           "UNDEF  -1.E10\n"
                           "XDEF    11 LINEAR  -10.500000 2.000000\n"
                           "YDEF    11 LINEAR  -0.500000 3.000000\n"
                           "ZDEF    1 LEVELS  0\n"
                           "TDEF    9 LINEAR 15jun1950  1mo\n"
                           "VARS    2\n"
                           "airt 0  0  data/air_t.nc\n"
                           "sst 0  0  sst.nc\n"
                           "ENDVARS\n";
  std::string crlf_text;
  for (char c : text)
    crlf_text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(descriptor_text(p, inputs, kUnixHost), text);
  if (!has_text_streams(kDosHost))
    GTEST_SKIP() << harness::kWithoutDosHost;
  EXPECT_EQ(descriptor_text(p, inputs, kDosHost), crlf_text);
}

TEST(Descriptor, OneMonthOfSeveralYearsStepsByYears) {
  RunParameters p;
  p.m1 = p.m2 = 7, p.y1 = 50, p.y2 = 52;
  p.i1 = 360, p.j1 = 180;
  std::string text = descriptor_text(p, {}, kUnixHost);
  EXPECT_NE(text.find("\nXDEF    1 LINEAR  359.500000 1.000000\n"
                      "YDEF    1 LINEAR  89.500000 1.000000\n"
                      "ZDEF    1 LEVELS  0\n"
                      "TDEF    3 LINEAR 15jul1950  1yr\n"
                      "VARS    0\n"),
            std::string::npos)
      << text;
}

// Every year the analysis has, 1945 to 1993, month by month: 49 x 12 steps on one axis.
TEST(Descriptor, EveryYearOfTheAnalysisOnOneAxis) {
  RunParameters p;
  p.y1 = 45, p.y2 = 93;
  p.j1 = p.j2 = 1;
  std::string text = descriptor_text(p, {}, kUnixHost);
  EXPECT_NE(text.find("\nTDEF    588 LINEAR 15jan1945  1mo\n"), std::string::npos) << text;
}

// The axis lines of the windows, swaps, strides and time ranges a run can ask for.
TEST(Descriptor, AxisLines) {
  struct Case {
    bool swap;
    int i1, i2, idel, j1, j2, jdel, m1, m2, y1, y2;
    const char *line; // one whole line the descriptor must hold
  };
  const Case cases[] = {
      {true, 181, 360, 1, 1, 180, 1, 1, 12, 0, 0, "XDEF    180 LINEAR  0.500000 1.000000"},
      {false, 181, 360, 1, 1, 180, 1, 1, 12, 0, 0, "XDEF    180 LINEAR  180.500000 1.000000"},
      {false, 1, 360, 7, 1, 180, 1, 1, 12, 0, 0, "XDEF    52 LINEAR  0.500000 7.000000"},
      {false, 5, 5, 360, 1, 180, 1, 1, 12, 0, 0, "XDEF    1 LINEAR  4.500000 360.000000"},
      {true, 170, 190, 1, 1, 180, 1, 1, 12, 0, 0, "XDEF    21 LINEAR  -10.500000 1.000000"},
      {false, 1, 360, 1, 180, 180, 1, 1, 12, 0, 0, "YDEF    1 LINEAR  89.500000 1.000000"},
      // The rows -Y 0,30,3 selects.
      {false, 1, 360, 1, 90, 120, 3, 1, 12, 0, 0, "YDEF    11 LINEAR  -0.500000 3.000000"},
      // Time axis: year and month counts multiply; one month of several years steps by years.
      {false, 1, 360, 1, 1, 180, 1, 12, 12, 0, 0, "TDEF    1 LINEAR 15dec1900  1mo"},
      {false, 1, 360, 1, 1, 180, 1, 3, 4, 99, 101, "TDEF    6 LINEAR 15mar1999  1mo"},
      {false, 1, 360, 1, 1, 180, 1, 6, 6, 50, 52, "TDEF    3 LINEAR 15jun1950  1yr"},
      {false, 1, 360, 1, 1, 180, 1, 6, 6, 50, 50, "TDEF    1 LINEAR 15jun1950  1mo"},
      {false, 1, 360, 1, 1, 180, 1, 6, 8, 50, 52, "TDEF    9 LINEAR 15jun1950  1mo"},
  };
  for (const Case &c : cases) {
    RunParameters p = window(c.i1, c.i2, c.idel, c.j1, c.j2, c.jdel);
    p.swap = c.swap ? 1 : 0;
    p.m1 = c.m1, p.m2 = c.m2, p.y1 = c.y1, p.y2 = c.y2;
    std::string text = descriptor_text(p, {}, kUnixHost);
    EXPECT_NE(("\n" + text).find("\n" + std::string(c.line) + "\n"), std::string::npos)
        << c.line << "\n"
        << text;
  }
}

// The note on the time axis: a season (more than one month, fewer than twelve) over more
// than one year; one month over years is declared yearly, whole years are months in a row.
TEST(TimeAxisNote, OnlyForASeasonOverSeveralYears) {
  struct Case {
    int m1, m2, y1, y2;
    bool noted;
  };
  const Case cases[] = {
      {6, 8, 80, 82, true},   {1, 11, 45, 46, true}, {2, 12, 45, 46, true},
      {1, 2, 45, 46, true},   {6, 8, 80, 80, false}, {6, 6, 80, 82, false},
      {1, 12, 80, 82, false}, {6, 8, 0, 0, false},   {1, 12, 0, 0, false},
  };
  for (const Case &c : cases) {
    RunParameters p;
    p.m1 = c.m1;
    p.m2 = c.m2;
    p.y1 = c.y1;
    p.y2 = c.y2;
    std::string note = time_axis_note(window_of(p));
    EXPECT_EQ(!note.empty(), c.noted) << c.m1 << "," << c.m2 << " " << c.y1 << "," << c.y2;
  }
  RunParameters p;
  p.m1 = 6;
  p.m2 = 8;
  p.y1 = 80;
  p.y2 = 82;
  EXPECT_EQ(time_axis_note(window_of(p)), messages::time_axis_note(6, 8, 80, 82));
}

} // namespace
