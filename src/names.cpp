// Names as the program shows them, takes them from the user and writes them: see names.h.
#include "names.h"

#include <vector>

std::string shown_name(std::string_view name) {
  std::string text = "\"";
  for (char c : name) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') {
      const char digits[] = "0123456789abcdef";
      text += c == '"' || c == '\\' ? std::string{'\\', c}
                                    : std::string{'\\', 'x', digits[byte >> 4], digits[byte & 15]};
    } else {
      text += c;
    }
  }
  return text + "\"";
}

// netCDF drops leading bytes up to the blank from a path before it opens it, so such a
// name would reach another file than the one checked; a control character in a name would
// also break the descriptor's lines.
std::string unsafe_name_reason(std::string_view name) {
  if (!name.empty() && static_cast<unsigned char>(name[0]) <= 0x20)
    return "begins with a blank or a control character";
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return "holds a control character";
  return {};
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lowercase(std::string_view s) {
  std::string lower(s);
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::string derived_ctl_name(std::string_view data_file) {
  size_t cut = std::string_view::npos;
  for (size_t k = 1; k < data_file.size(); ++k)
    if (data_file[k] == '.' && data_file[k - 1] != '.') {
      cut = k;
      break;
    }
  return std::string(data_file.substr(0, cut)) + ".ctl";
}

std::string ctl_name_note(const RunParameters &p, const HostConventions &host) {
  if (p.ctl_named || p.list || !p.netcdf_file.empty())
    return {};
  std::string_view data(p.data_file);
  size_t directory_end = data.find_last_of(host.backslash_separates ? "/\\" : "/");
  size_t cut = derived_ctl_name(data).size() - 4; // where the derived name cut the data name
  if (directory_end == std::string_view::npos || cut >= directory_end)
    return {};
  return "note: the control file is " + p.ctl_file + ": the name made from -o " + p.data_file +
         " ends before its first dot, which stands in a directory name (-c "
         "names the control file otherwise)";
}

std::string variable_name(std::string_view operand, const HostConventions &host) {
  size_t slash = operand.find_last_of(host.backslash_separates ? "/\\" : "/");
  std::string_view base = slash == std::string_view::npos ? operand : operand.substr(slash + 1);
  size_t start = base.find_first_not_of('.');
  if (start == std::string_view::npos)
    return {};
  base = base.substr(start);
  return std::string(base.substr(0, base.find('.')));
}

std::string written_variable_name(const std::string &varname) {
  std::string name;
  for (char c : varname)
    if (c != '_')
      name += c;
  return name;
}

// GrADS keeps this many characters of a variable name.
constexpr size_t kGradsNameKept = 15;

std::string folded_name(const std::string &name, NameFolding folding) {
  return ascii_lowercase(folding == NameFolding::grads ? name.substr(0, kGradsNameKept) : name);
}

namespace {

// GrADS refuses to open a variable line that begins otherwise ("Invalid variable record"),
// and reads any other character in an expression as an operator or the end of the name.
bool usable_name(const std::string &name) {
  if (name.empty() || !ascii_letter(name[0]))
    return false;
  for (char c : name)
    if (!ascii_letter(c) && !ascii_digit(c))
      return false;
  return true;
}

} // namespace

VariableNameFault variable_name_fault(const Inputs &inputs, NameFolding folding,
                                      std::initializer_list<const char *> coordinates) {
  std::vector<std::string> folded;
  for (int k = 0; k < static_cast<int>(inputs.size()); ++k) {
    VariableNameFault fault;
    fault.input = k;
    fault.name = inputs[k].written;
    fault.folded = folded_name(fault.name, folding);
    if (!usable_name(fault.name)) {
      fault.kind = VariableNameFault::unusable;
      return fault;
    }
    for (const char *coordinate : coordinates)
      if (fault.folded == coordinate) {
        fault.kind = VariableNameFault::coordinate_name;
        fault.coordinate = coordinate;
        return fault;
      }
    for (int earlier = 0; earlier < k; ++earlier)
      if (folded[static_cast<size_t>(earlier)] == fault.folded) {
        fault.kind = VariableNameFault::shared;
        fault.earlier = earlier;
        return fault;
      }
    folded.push_back(fault.folded);
  }
  return {};
}
