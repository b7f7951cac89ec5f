// The GrADS descriptor: one line or group of lines per section, written in order; and what
// GrADS would misread in it, refused before any file is touched.
#include "outputs.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// GrADS keeps this many characters of a variable name, lowercased.
constexpr size_t kGradsNameKept = 15;
// GrADS keeps this many characters of a descriptor line.
constexpr size_t kGradsLineKept = 511;
constexpr std::string_view kDsetKeyword = "DSET    ";

// The name GrADS files a variable under.
std::string grads_key(const std::string &name) {
  std::string key = name.substr(0, kGradsNameKept);
  for (char &c : key)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return key;
}

constexpr const char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";

std::string dset_line(const RunParameters &p) {
  return std::string(kDsetKeyword) + dset_target(p.data_file, p.ctl_file) + "\n";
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
  for (int k = 0; k < p.nfiles; ++k)
    lines += written_variable_name(p.varnames[k]) + " 0  0  " + p.paths[k] + "\n";
  return lines;
}

} // namespace

std::string written_variable_name(const std::string &varname) {
  std::string name;
  for (char c : varname)
    if (c != '_')
      name += c;
  return name;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// GrADS refuses to open a variable line that begins otherwise ("Invalid variable record"),
// and reads any other character in an expression as an operator or the end of the name.
bool grads_can_use(const std::string &name) {
  if (name.empty() || !ascii_letter(name[0]))
    return false;
  for (char c : name)
    if (!ascii_letter(c) && !ascii_digit(c))
      return false;
  return true;
}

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

namespace {

// The absolute name of path with every link and dot resolved, as far as it exists. A
// dangling link at the end is followed too: opening the output makes its target.
std::filesystem::path resolved(const std::filesystem::path &path) {
  namespace fs = std::filesystem;
  std::error_code absolute_error, canonical_error;
  fs::path followed = fs::absolute(path, absolute_error);
  if (absolute_error)
    fail("seaslab: cannot resolve " + shown_name(path.string()) + ": " + absolute_error.message());
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code link_error;
    if (!fs::is_symlink(fs::symlink_status(followed, link_error)))
      break;
    fs::path target = fs::read_symlink(followed, link_error);
    if (link_error)
      break;
    followed = target.is_absolute() ? target : followed.parent_path() / target;
  }
  fs::path canonical = fs::weakly_canonical(followed, canonical_error);
  if (canonical_error)
    fail("seaslab: cannot resolve " + shown_name(path.string()) + ": " + canonical_error.message());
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

void refuse_misread_descriptor(const RunParameters &p) {
  std::string target = dset_target(p.data_file, p.ctl_file);
  // GrADS reads a descriptor line in pieces of 511 characters and refuses a piece past the
  // first as a line of an unknown keyword: a data file named in full may be longer.
  if (kDsetKeyword.size() + target.size() > kGradsLineKept)
    fail("seaslab: the descriptor would name the data file " + shown_name(target) +
         ", longer than the " + std::to_string(kGradsLineKept - kDsetKeyword.size()) +
         " characters GrADS reads of it: write the descriptor (-c) into the data file's "
         "directory");
  if (target.find(' ') != std::string::npos)
    fail("seaslab: the descriptor would name the data file " + shown_name(target) +
         ", which GrADS cuts at the blank: " +
         (p.data_file.find(' ') != std::string::npos
              ? "give the data file (-o) a name without blanks"
              : "write the data file into a directory without blanks, or the descriptor (-c) "
                "into the data file's directory"));
  for (int k = 0; k < p.nfiles; ++k) {
    std::string name = written_variable_name(p.varnames[k]);
    if (!grads_can_use(name))
      fail("seaslab: variable name " + shown_name(name) + " of " + shown_name(p.paths[k]) +
           ": GrADS reads only names of letters and digits that begin with a letter; give the "
           "file such a name (a symbolic link will do)");
    // GrADS answers these three with its own grid's coordinates, never with a field.
    for (const char *coordinate : {"lat", "lon", "lev"})
      if (grads_key(name) == coordinate)
        fail("seaslab: variable name " + shown_name(name) + " of " + shown_name(p.paths[k]) +
             ": GrADS shows its own " + coordinate +
             " grid under that name, not the field; give "
             "the file another name (a symbolic link will do)");
    for (int earlier = 0; earlier < k; ++earlier)
      if (grads_key(written_variable_name(p.varnames[earlier])) == grads_key(name))
        fail("seaslab: " + shown_name(p.paths[earlier]) + " and " + shown_name(p.paths[k]) +
             " give variables GrADS sees as one, " + shown_name(grads_key(name)) +
             " (it lowercases names and keeps 15 characters): give one of the files another "
             "name (a symbolic link will do)");
  }
}
