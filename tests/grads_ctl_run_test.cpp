// The descriptor, line for line, for the runs a user makes.
#include "e2e.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <utility>

using e2e::Workspace;

namespace {

TEST(Descriptor, DefaultRun) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  ASSERT_EQ(ws.run({"sst.nc"}).status, 0);
  EXPECT_EQ(ws.text("osma.ctl"), "DSET    ^osma.dat\n"
                                 "TITLE   OSMA Analyzed fields\n"
                                 "UNDEF  -1.E10\n"
                                 "XDEF    360 LINEAR  0.500000 1.000000\n"
                                 "YDEF    180 LINEAR  -89.500000 1.000000\n"
                                 "ZDEF    1 LEVELS  0\n"
                                 "TDEF    12 LINEAR 15jan1900  1mo\n"
                                 "VARS    1\n"
                                 "sst 0  0  sst.nc\n"
                                 "ENDVARS\n");
}

TEST(Descriptor, PacificSeasonOfTwoVariables) {
  Workspace ws;
  ASSERT_EQ(mkdir((ws / "data").c_str(), 0755), 0);
  ws.write("data/sst.nc", fixture::standard_file(fixture::kOceanPoints, 8));
  ws.write("data/air_t.nc", fixture::standard_file(fixture::kOceanPoints, 8));
  auto r = ws.run({"-s", "-i", "1,360,2", "-j", "61,120,1", "-m", "6,8", "-y", "50,52", "-d",
                   "data/", "-o", "pac.dat", "sst.nc", "air_t.nc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ws.text("pac.ctl"), "DSET    ^pac.dat\n"
                                "TITLE   OSMA Analyzed fields\n"
                                "UNDEF  -1.E10\n"
                                "XDEF    180 LINEAR  -179.500000 2.000000\n"
                                "YDEF    60 LINEAR  -29.500000 1.000000\n"
                                "ZDEF    1 LEVELS  0\n"
                                "TDEF    9 LINEAR 15jun1950  1mo\n"
                                "VARS    2\n"
                                "sst 0  0  data/sst.nc\n"
                                "airt 0  0  data/air_t.nc\n"
                                "ENDVARS\n");
  EXPECT_EQ(ws.text("pac.dat").size(), 9u * 2 * 180 * 60 * 4);
}

struct Line {
  std::vector<std::string> options;
  std::string ctl;  // descriptor file name
  std::string line; // one whole line the descriptor must hold
};

class DescriptorLine : public testing::TestWithParam<Line> {};

TEST_P(DescriptorLine, Holds) {
  Workspace ws;
  mkdir((ws / "run").c_str(), 0755);
  // "@" stands for the scratch directory, for absolute names.
  auto here = [&](std::string text) {
    size_t at = text.find('@');
    return at == std::string::npos ? text : text.replace(at, 1, ws.dir.path());
  };
  std::vector<std::string> args;
  std::string directory;
  int years = 0;
  for (const std::string &option : GetParam().options) {
    if (!args.empty() && args.back() == "-d")
      directory = option;
    if (!args.empty() && args.back() == "-y")
      years = std::stoi(option.substr(option.find(',') + 1)) - 44;
    args.push_back(here(option));
  }
  // The descriptor does not depend on the input, which holds whatever years the run asks for.
  if (!directory.empty())
    mkdir((ws / directory).c_str(), 0755);
  ws.write(directory + "in.nc", fixture::standard_file(fixture::kOceanPoints, years));
  args.push_back("in.nc");
  auto r = ws.run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string ctl = ws.text(GetParam().ctl);
  EXPECT_NE(("\n" + ctl).find("\n" + here(GetParam().line) + "\n"), std::string::npos) << ctl;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Targets, DescriptorLine,
    testing::Values(
        // Data file names as GrADS finds them from the descriptor's directory.
        Line{{"-a", "-o", "x.txt"}, "x.ctl", "DSET    ^x.txt"},
        Line{{"-o", "./out.dat"}, "./out.ctl", "DSET    ^./out.dat"},
        Line{{"-o", "run/out.dat"}, "run/out.ctl", "DSET    ^out.dat"},
        Line{{"-o", "out.dat", "-c", "run/out.ctl"}, "run/out.ctl", "DSET    ^../out.dat"},
        Line{{"-o", "@/abs.dat", "-c", "run/abs.ctl"}, "run/abs.ctl", "DSET    @/abs.dat"},
        // Variable lines.
        Line{{"-d", "data/"}, "osma.ctl", "in 0  0  data/in.nc"}));
// clang-format on

TEST(Descriptor, UnderscoresLeaveTheNameButStayInThePath) {
  Workspace ws;
  ws.write("air_t.nc", fixture::standard_file());
  ws.write("sea_surf_temp.nc", fixture::standard_file());
  auto r = ws.run({"-m", "1,1", "air_t.nc", "sea_surf_temp.nc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ws.text("osma.ctl")
                .find("VARS    2\nairt 0  0  air_t.nc\n"
                      "seasurftemp 0  0  sea_surf_temp.nc\nENDVARS\n"),
            std::string::npos);
}

// GrADS itself is the judge of the variable names: each case is a descriptor written by
// hand with the names as the program would write them, one point per variable holding its
// number (1, 2, ...), and GrADS is asked for the last variable by the name it keeps (the
// first 15 characters, lowercased). The program must refuse exactly the runs in which
// GrADS cannot show that variable.
struct GradsNames {
  std::vector<std::string> names;
};

void PrintTo(const GradsNames &c, std::ostream *os) {
  for (const std::string &name : c.names)
    *os << "[" << name << "]";
}

class VariableNames : public testing::TestWithParam<GradsNames> {};

bool grads_shows_last(const std::vector<std::string> &names) {
  harness::TempDir dir;
  std::string ctl = "DSET ^v.dat\nTITLE names\nUNDEF -1.E10\nXDEF 1 LINEAR 0.5 1\n"
                    "YDEF 1 LINEAR 0.5 1\nZDEF 1 LEVELS 0\nTDEF 1 LINEAR 15jan1900 1mo\nVARS " +
                    std::to_string(names.size()) + "\n";
  // GrADS of this machine reads the floats in little-endian order, whatever host the test
  // itself runs on.
  std::string values;
  for (const std::string &name : names) {
    ctl += name + " 0  0  x.nc\n";
    auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(values.size() / 4 + 1));
    for (int shift = 0; shift < 32; shift += 8)
      values.push_back(static_cast<char>(bits >> shift & 0xFF));
  }
  ctl += "ENDVARS\n";
  std::string key = names.back().substr(0, 15);
  for (char &c : key)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string script = "'open v.ctl'\n'd " + key + "'\nsay 'SHOWN ' result\n'quit'\n";
  for (const auto &[name, text] :
       {std::pair{"v.ctl", ctl}, std::pair{"v.gs", script}, std::pair{"v.dat", values}}) {
    std::FILE *f = std::fopen((dir / name).c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  auto r = harness::run(harness::on_path("grads"), {"-blc", "run v.gs"}, dir.path());
  return r.out.find("SHOWN Result value = " + std::to_string(names.size()) + " ") !=
             std::string::npos ||
         r.out.find("SHOWN Result value = " + std::to_string(names.size()) + "\n") !=
             std::string::npos;
}

TEST_P(VariableNames, AreRefusedExactlyWhereGradsCannotShowThem) {
  if (harness::on_path("grads").empty())
    GTEST_SKIP() << "GrADS is not installed";
  const std::vector<std::string> &names = GetParam().names;
  Workspace ws;
  ws.write("in.nc", fixture::standard_file());
  std::vector<std::string> args = {"-m", "1,1", "-i", "1,1,1", "-j", "1,1,1"};
  for (const std::string &name : names) {
    std::string operand = name + ".nc";
    (void)!symlink("in.nc", (ws / operand).c_str()); // the same name twice is one link
    args.push_back(operand);
  }
  bool shown = grads_shows_last(names);
  auto r = ws.run(args);
  EXPECT_EQ(r.status, shown ? 0 : 1) << r.err;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Grads, VariableNames,
    testing::Values(
        GradsNames{{"sst"}}, GradsNames{{"Sst"}}, GradsNames{{"a1"}}, GradsNames{{"z9z9"}},
        GradsNames{{"1sst"}}, GradsNames{{"9"}}, GradsNames{{"s-t"}}, GradsNames{{"s+t"}},
        GradsNames{{"s t"}}, GradsNames{{"\xc3\xa9t\xc3\xa9"}},
        GradsNames{{"abcdefghijklmnopqrst"}},
        GradsNames{{"sst", "at"}}, GradsNames{{"SST", "sst"}}, GradsNames{{"sst", "sst"}},
        GradsNames{{"abcdefghijklmnX", "abcdefghijklmnY"}},
        GradsNames{{"abcdefghijklmnoX", "abcdefghijklmnoY"}}));
// clang-format on

} // namespace
