// The GrADS descriptor: one line or group of lines per section, written in order; and what
// GrADS would misread in it, refused before any file is touched.
#include "grads_ctl.h"

#include "fatal.h"
#include "names.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// GrADS keeps this many characters of a descriptor line.
constexpr size_t kGradsLineKept = 511;
constexpr std::string_view kDsetKeyword = "DSET    ";

constexpr const char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";

std::string dset_line(const std::string &data_file, const std::string &ctl_file) {
  return std::string(kDsetKeyword) + dset_target(data_file, ctl_file) + "\n";
}

std::string axis_line(const char *name, int count, double start, int step) {
  return std::string(name) + "    " + std::to_string(count) + " LINEAR  " +
         format_f(static_cast<float>(start)) + " " + format_f(static_cast<float>(step)) + "\n";
}

std::string xdef_line(const Window &w) { return axis_line("XDEF", w.nx, w.lon, w.col_step); }

std::string ydef_line(const Window &w) { return axis_line("YDEF", w.ny, w.lat, w.row_step); }

// One month of several years is a yearly axis: stepping it by months would label the
// second field with the next month of the first year. A longer season over several years
// has no linear axis that is right, and keeps consecutive months.
std::string tdef_line(const Window &w) {
  std::string month(kMonths + 3 * (w.first_month - 1), 3);
  const char *step =
      w.first_month == w.last_month && w.last_year > w.first_year ? "  1yr\n" : "  1mo\n";
  return "TDEF    " + std::to_string(w.steps) + " LINEAR 15" + month +
         std::to_string(w.first_year + 1900) + step;
}

std::string vars_lines(const Inputs &inputs) {
  std::string lines = "VARS    " + std::to_string(inputs.size()) + "\n";
  for (const Input &input : inputs)
    lines += input.written + " 0  0  " + input.path + "\n";
  return lines;
}

} // namespace

void write_ctl(const Window &w, const Inputs &inputs, const std::string &data_file,
               const std::string &ctl_file, File ctl) {
  std::string text = dset_line(data_file, ctl_file);
  text += "TITLE   OSMA Analyzed fields\n";
  text += "UNDEF  -1.E10\n";
  text += xdef_line(w);
  text += ydef_line(w);
  text += "ZDEF    1 LEVELS  0\n";
  text += tdef_line(w);
  text += vars_lines(inputs);
  text += "ENDVARS\n";
  if (!put_text(ctl.get(), text))
    write_error(ctl_file);
  close_output(std::move(ctl), ctl_file);
}

namespace {

// The absolute name of path with every link and dot resolved, as far as it exists. A
// dangling link at the end is followed too: opening the output makes its target.
std::filesystem::path resolved(const std::filesystem::path &path) {
  namespace fs = std::filesystem;
  std::error_code absolute_error, canonical_error;
  fs::path absolute = fs::absolute(path, absolute_error);
  if (absolute_error)
    fatal("cannot resolve " + shown_name(path.string()) + ": " + absolute_error.message());
  fs::path canonical = fs::weakly_canonical(follow_links(absolute.string()).name, canonical_error);
  if (canonical_error)
    fatal("cannot resolve " + shown_name(path.string()) + ": " + canonical_error.message());
  return canonical;
}

} // namespace

std::string dset_target(std::string_view data_file, std::string_view ctl_file) {
  namespace fs = std::filesystem;
  fs::path data(data_file);
  if (data.is_absolute() || data.empty() || ctl_file.empty())
    return (data.is_absolute() ? "" : "^") + std::string(data_file); // no name to resolve
  fs::path ctl(ctl_file);
  fs::path ctl_dir = ctl.parent_path();
  // A descriptor of the working directory that is no link: GrADS finds the data file from
  // there by the name as given. Nothing to resolve, so a working directory whose parents
  // the user may not search (resolving it would fail there) still takes the pair.
  struct stat own;
  if (ctl_dir.empty() &&
      (lstat(std::string(ctl_file).c_str(), &own) == 0 ? S_ISREG(own.st_mode) : errno == ENOENT))
    return "^" + std::string(data_file);
  fs::path base = resolved(ctl_dir.empty() ? fs::path(".") : ctl_dir);
  fs::path target = resolved(data);
  // GrADS puts the directory of the name it opened the descriptor by in place of the caret.
  // A descriptor that is no regular file (a pipe, a terminal) ends up who knows where, and
  // one whose name is a link into another directory is opened by either name: only the
  // whole name of the data file finds it from everywhere. One yet to be made is regular.
  struct stat st;
  bool regular = stat(std::string(ctl_file).c_str(), &st) != 0 || S_ISREG(st.st_mode);
  if (!regular || resolved(ctl).parent_path() != base)
    return target.string();
  if (ctl_dir.empty() || ctl_dir == ".")
    return "^" + std::string(data_file);
  fs::path relative = target.lexically_relative(base);
  if (relative.empty())
    return target.string();
  return "^" + relative.string();
}

void refuse_misread_descriptor(const Inputs &inputs, const std::string &data_file,
                               const std::string &ctl_file) {
  std::string target = dset_target(data_file, ctl_file);
  // GrADS reads a descriptor line in pieces of 511 characters and refuses a piece past the
  // first as a line of an unknown keyword: a data file named in full may be longer.
  if (kDsetKeyword.size() + target.size() > kGradsLineKept)
    fatal("the descriptor would name the data file " + shown_name(target) + ", longer than the " +
          std::to_string(kGradsLineKept - kDsetKeyword.size()) +
          " characters GrADS reads of it: write the descriptor (-c) into the data file's "
          "directory");
  if (target.find(' ') != std::string::npos)
    fatal("the descriptor would name the data file " + shown_name(target) +
          ", which GrADS cuts at the blank: " +
          (data_file.find(' ') != std::string::npos
               ? "give the data file (-o) a name without blanks"
               : "write the data file into a directory without blanks, or the descriptor (-c) "
                 "into the data file's directory"));
  // GrADS answers lat, lon and lev with its own grid's coordinates, never with a field.
  const VariableNameFault fault =
      variable_name_fault(inputs, NameFolding::grads, {"lat", "lon", "lev"});
  const std::string name = shown_name(fault.name);
  switch (fault.kind) {
  case VariableNameFault::none: return;
  case VariableNameFault::unusable:
    fatal("variable name " + name + " of " + shown_name(inputs[fault.input].path) +
          ": GrADS reads only names of letters and digits that begin with a letter; give the "
          "file such a name (a symbolic link will do)");
  case VariableNameFault::coordinate_name:
    fatal("variable name " + name + " of " + shown_name(inputs[fault.input].path) +
          ": GrADS shows its own " + fault.coordinate +
          " grid under that name, not the field; give "
          "the file another name (a symbolic link will do)");
  case VariableNameFault::shared:
    fatal(shown_name(inputs[fault.earlier].path) + " and " + shown_name(inputs[fault.input].path) +
          " give variables GrADS sees as one, " + shown_name(fault.folded) +
          " (it lowercases names and keeps 15 characters): give one of the files another "
          "name (a symbolic link will do)");
  }
}

// The descriptor's TDEF steps by years for one month over several years and by months
// otherwise: only a season of several years is then misdated, whole years are not.
std::string time_axis_note(const Window &w) {
  bool several_years = w.last_year > w.first_year;
  bool season = w.first_month < w.last_month && !(w.first_month == 1 && w.last_month == 12);
  if (!several_years || !season)
    return {};
  auto n = [](int v) { return std::to_string(v); };
  return "note: the descriptor's time axis counts months in a row; the data file holds "
         "months " +
         n(w.first_month) + " to " + n(w.last_month) + " of each year from " + n(w.first_year) +
         " to " + n(w.last_year) +
         ", so every time stamp after the first year is wrong (convert whole years and pick "
         "the months by date, with set time in GrADS or cdo selmon; or make one run per "
         "month)";
}
