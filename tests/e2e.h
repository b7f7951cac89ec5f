// Shared pieces of the end-to-end tests: a scratch run directory and expected fields.
#pragma once

#include "compact_fixture.h"
#include "harness.h"
#include "messages.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace e2e {

inline constexpr std::uint32_t kMissingBits = 0xD01502F9u;
inline const float kMissing = std::bit_cast<float>(kMissingBits);

// A text the program prints whole, as src/texts/ holds it.
inline std::string program_text(const std::string &name) {
  return harness::read_file(TEXTS_DIR "/" + name);
}

// The banner both programs print first without arguments and in verbose mode.
inline const std::string kBanner = program_text("banner.txt");

inline std::string seaslab() { return SEASLAB_EXE; }

// Runs the command that follows as nobody, as that user would start it. setpriv execs with
// root's capabilities still held, which reach a program through directories nobody may not
// search; env, which it starts, holds none. What nobody runs must lie where nobody reaches
// it (harness::ReachableCopy).
inline const std::string kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups env ";
// seaslab-dos, or "" where the build has none (no fopencookie or funopen to make its streams).
inline std::string seaslab_dos() { return SEASLAB_DOS_EXE; }
// The programs of the build: seaslab, and seaslab-dos where it is built.
inline std::vector<std::string> programs() {
  if (seaslab_dos().empty())
    return {seaslab()};
  return {seaslab(), seaslab_dos()};
}
// false for seaslab, true for seaslab-dos: the programs of the build.
inline std::vector<bool> dos_hosts() {
  if (seaslab_dos().empty())
    return {false};
  return {false, true};
}

// A line of the netCDF library: it starts with the routine and what it was given, the words
// after them change between library versions.
inline bool library_line(const std::string &err, const std::string &start) {
  return err.rfind(start, 0) == 0 && err.find('\n') == err.size() - 1;
}

// Every "\n" of a Unix text, as the DOS host writes it.
inline std::string crlf(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

// A Unix text as exe writes it: with CR LF where exe is seaslab-dos.
inline std::string crlf_on(const std::string &exe, const std::string &text) {
  return exe == seaslab_dos() ? crlf(text) : text;
}

// A scratch directory in which the program runs.
struct Workspace {
  harness::TempDir dir;
  std::string operator/(const std::string &name) const { return dir / name; }
  harness::Result run(const std::vector<std::string> &args,
                      const std::string &exe = seaslab()) const {
    return harness::run(exe, args, dir.path());
  }
  void write(const std::string &name, const fixture::CompactFile &file) const {
    fixture::write_compact(dir / name, file);
  }
  std::vector<float> floats(const std::string &name = "osma.dat") const {
    return harness::read_floats(dir / name);
  }
  std::string text(const std::string &name) const { return harness::read_file(dir / name); }
  bool has(const std::string &name) const { return harness::exists(dir / name); }
};

// Every file of a run directory and its bytes.
using Files = std::map<std::string, std::string>;

inline Files files_in(const Workspace &ws) {
  Files files;
  for (const std::string &name : harness::list_dir(ws.dir.path()))
    files[name] = ws.text(name);
  return files;
}

inline void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
  ASSERT_TRUE(file.flush()) << path;
}

// A full grid, row-major from the south-west, as the program should hold it unswapped.
using Grid = std::vector<float>;

// The field a file holds for month (1..12) and year (0 or >= 45): two float roundings.
inline Grid expected_grid(const fixture::CompactFile &f, int month, int year) {
  Grid grid(fixture::kRows * fixture::kCols, kMissing);
  const fixture::PackedVariable &v = year == 0 ? f.clm : f.anom;
  int points = f.points < fixture::kOceanPoints ? f.points : fixture::kOceanPoints;
  size_t base = year == 0 ? static_cast<size_t>(month - 1) * f.points
                          : (static_cast<size_t>(year - 45) * f.months + (month - 1)) * f.points;
  for (int k = 0; k < points; ++k) {
    int lon = f.lon.values[k], lat = f.lat.values[k];
    if (lon < 1 || lon > fixture::kCols || lat < 1 || lat > fixture::kRows)
      continue;
    volatile float product = static_cast<float>(v.values[base + k]) * v.scale;
    grid[(lat - 1) * fixture::kCols + (lon - 1)] = product + v.offset;
  }
  return grid;
}

// The grid with its zonal halves exchanged.
inline Grid swapped(const Grid &g) {
  Grid s(g.size());
  for (int r = 0; r < fixture::kRows; ++r)
    for (int c = 0; c < fixture::kCols; ++c)
      s[r * fixture::kCols + c] = g[r * fixture::kCols + (c + 180) % fixture::kCols];
  return s;
}

// The strided window i1..i2 step idel, j1..j2 step jdel (1-based) of a grid.
inline std::vector<float> window(const Grid &g, int i1, int i2, int idel, int j1, int j2,
                                 int jdel) {
  std::vector<float> w;
  for (int j = j1; j <= j2; j += jdel)
    for (int i = i1; i <= i2; i += idel)
      w.push_back(g[(j - 1) * fixture::kCols + (i - 1)]);
  return w;
}

inline void append(std::vector<float> &to, const std::vector<float> &more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Bitwise equality, so that -1.E10 and every last bit count.
inline bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
  if (a.size() != b.size())
    return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (std::bit_cast<std::uint32_t>(a[k]) != std::bit_cast<std::uint32_t>(b[k]))
      return false;
  return true;
}

} // namespace e2e
