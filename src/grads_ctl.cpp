// The GrADS descriptor: one line or group of lines per section, written in order.
#include "seaslab.h"

#include <filesystem>
#include <string>

namespace {

constexpr const char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";

std::string dset_line(const RunParameters &p) {
  return "DSET    " + dset_target(p.data_file, p.ctl_file) + "\n";
}

std::string axis_line(const char *name, int count, double start, int step) {
  return std::string(name) + "    " + std::to_string(count) + " LINEAR  " +
         format_f(static_cast<float>(start)) + " " + format_f(static_cast<float>(step)) + "\n";
}

std::string xdef_line(const RunParameters &p) {
  double start = p.swap ? (p.i1 - 1) - 179.5 : (p.i1 - 1) + 0.5;
  return axis_line("XDEF", window_nx(p), start, p.idel);
}

std::string ydef_line(const RunParameters &p) {
  return axis_line("YDEF", window_ny(p), (p.j1 - 1) - 89.5, p.jdel);
}

// One month of several years is a yearly axis: stepping it by months would label the
// second field with the next month of the first year. A longer season over several years
// has no linear axis that is right, and keeps consecutive months.
std::string tdef_line(const RunParameters &p) {
  int steps = (p.y2 - p.y1 + 1) * (p.m2 - p.m1 + 1);
  std::string month(kMonths + 3 * (p.m1 - 1), 3);
  const char *step = p.m1 == p.m2 && p.y2 > p.y1 ? "  1yr\n" : "  1mo\n";
  return "TDEF    " + std::to_string(steps) + " LINEAR 15" + month + std::to_string(p.y1 + 1900) +
         step;
}

std::string vars_lines(const RunParameters &p) {
  std::string lines = "VARS    " + std::to_string(p.nfiles) + "\n";
  for (int k = 0; k < p.nfiles; ++k) {
    for (char c : p.varnames[k])
      if (c != '_')
        lines += c;
    lines += " 0  0  " + p.paths[k] + "\n";
  }
  return lines;
}

} // namespace

void write_ctl(const RunParameters &p, File ctl) {
  std::string text = dset_line(p);
  text += "TITLE   OSMA Analyzed fields\n";
  text += "UNDEF  -1.E10\n";
  text += xdef_line(p);
  text += ydef_line(p);
  text += "ZDEF    1 LEVELS  0\n";
  text += tdef_line(p);
  text += vars_lines(p);
  text += "ENDVARS\n";
  if (!put_text(ctl.get(), text))
    write_error(p.ctl_file);
  close_output(std::move(ctl), p.ctl_file);
}

std::string dset_target(std::string_view data_file, std::string_view ctl_file) {
  namespace fs = std::filesystem;
  fs::path data(data_file);
  if (data.is_absolute())
    return std::string(data_file);
  fs::path ctl_dir = fs::path(ctl_file).parent_path();
  if (ctl_dir.empty() || ctl_dir == ".")
    return "^" + std::string(data_file);
  // GrADS puts the descriptor's own directory in place of the caret.
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::absolute(ctl_dir, ec), ec);
  fs::path target = fs::weakly_canonical(fs::absolute(data, ec), ec);
  fs::path relative = target.lexically_relative(base);
  if (ec || relative.empty())
    return target.string();
  return "^" + relative.string();
}
