// The driver: the run's steps from the command line to the last field written.
#include "seaslab.h"

#include "address_space.h"
#include "cf_nc.h"
#include "fatal.h"
#include "grads_ctl.h"
#include "grads_data.h"
#include "history.h"
#include "listing.h"
#include "names.h"
#include "options.h"
#include "osma_nc.h"
#include "outputs.h"
#include "texts.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

void out(std::string_view text) { put_text(stdout, text); }

// Whether stdout was closed at the start: -l, whose listing is all it writes, cannot be
// written then.
bool stdout_was_closed = false;

// With 0, 1 or 2 closed, the outputs would take their numbers and the console's lines would
// land inside the data file. Read and write, since the console is written to; where there
// is no /dev/null (a bare container), a memory file of its own is no file of the run either,
// nor, without memory files, a temporary file that no name leads to.
void keep_standard_descriptors_taken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    stdout_was_closed = stdout_was_closed || fd == STDOUT_FILENO;
    note_closed_at_start(fd);
    int taken = open("/dev/null", O_RDWR | O_NOCTTY);
    // A regular file under the name (a container's, made by a redirection once the device
    // was removed) is somebody's file: the console's lines go nowhere near it.
    if (struct stat st; taken >= 0 && (fstat(taken, &st) != 0 || !S_ISCHR(st.st_mode))) {
      close(taken);
      taken = -1;
    }
#if SEASLAB_HAVE_MEMFD_CREATE
    if (taken < 0)
      taken = memfd_create("seaslab-console", 0);
#else
    // Its stream is kept open for the run: its descriptor is the console's.
    if (std::FILE *scratch = taken < 0 ? std::tmpfile() : nullptr)
      taken = fileno(scratch);
#endif
    if (taken != fd)
      _exit(kExitFailure); // nothing can be said: no console stream is open
  }
}

// Address space the libraries take beyond what the program maps at its start (HDF5's and
// netCDF's start-up at the first open or create); with less, HDF5 dies of SIGSEGV or the
// library reports "Not a valid ID". A one-month -n run under ulimit -v finds that floor for
// the libraries at hand: this is several times it, for other builds and versions.
constexpr std::uint64_t kLibraryHeadroom = 16ull << 20;
// What malloc adds to each block it hands out (its header, rounded to 16 bytes).
constexpr std::uint64_t kMallocOverhead = 16;

// -f's second grid.
constexpr std::uint64_t kClimatologyGridBytes =
    sizeof(float) * kRows * kCols + kRows * kMallocOverhead;

// What the process mapped at its start, before any allocation of its own.
std::uint64_t mapped_at_start = 0;

// Ends the run on the line that a limit leaves the libraries too little room, made and written
// without allocating: the program's own first allocations may already fail there.
[[noreturn]] void refuse_limit(const HostConventions &host, const char *limit_name,
                               std::uint64_t limit, std::uint64_t needed) {
  char line[256];
  int length =
      std::snprintf(line, sizeof line,
                    "%sthe %s of %llu bytes leaves the netCDF and HDF5 libraries too "
                    "little room: the run needs %llu bytes%s",
                    kProgramPrefix, limit_name, static_cast<unsigned long long>(limit),
                    static_cast<unsigned long long>(needed), host.crlf_text ? "\r\n" : "\n");
  if (length > 0 && write(STDERR_FILENO, line, static_cast<size_t>(length)) < 0)
    std::exit(kExitFailure); // nothing more can be said
  std::exit(kExitFailure);
}

// First of all, before any allocation of the program's own. `extra` is what a run takes
// beyond the headroom every run has (-f's second grid), checked again once the options tell it.
void refuse_tight_address_space(const HostConventions &host, std::uint64_t extra = 0) {
  const std::uint64_t limit = address_space_limit();
  if (limit == UINT64_MAX)
    return;
  if (mapped_at_start == 0)
    mapped_at_start = mapped_bytes();
  const std::uint64_t needed = mapped_at_start + kLibraryHeadroom + extra;
  if (needed <= limit)
    return;
  refuse_limit(host, "address space limit (ulimit -v)", limit, needed);
}

// The main thread's stack the libraries need at the least: HDF5's and netCDF's calls of a
// -n run overflow one a few times smaller than this (the floor for other builds and versions
// too, and far below the usual default), and the overflow's SIGSEGV finds no stack to run
// the handler that removes the temporaries on.
constexpr std::uint64_t kLibraryStackBytes = 256ull << 10;

void refuse_tight_stack(const HostConventions &host) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= kLibraryStackBytes)
    return;
  refuse_limit(host, "stack limit (ulimit -s)", limit.rlim_cur, kLibraryStackBytes);
}

// The echo and the input list of a verbose run stay in stdout's buffer until
// the outputs are checked: where stdout is one of them, a refusal drops them unwritten
// (outputs.cpp). A terminal, line-buffered, can be no output file.
void keep_console_lines_until_the_outputs_are_checked() {
  static char console_buffer[64 * 1024];
  if (!isatty(STDOUT_FILENO))
    std::setvbuf(stdout, console_buffer, _IOFBF, sizeof console_buffer);
}

// Why an operand's name cannot be an input, or empty.
std::string name_refusal(std::string_view operand, const RunParameters &p,
                         const HostConventions &host) {
  if (operand.size() > kNameMax)
    return "file name longer than " + std::to_string(kNameMax) +
           " characters: " + shown_name(operand);
  if (std::string why = unsafe_name_reason(operand); !why.empty())
    return "file name " + why + ": " + shown_name(operand);
  std::string path = p.directory + std::string(operand);
  if (path.size() > kNameMax)
    return "path longer than " + std::to_string(kNameMax) + " characters: " + shown_name(path);
  // GrADS cannot open a variable line without a name.
  if (written_variable_name(variable_name(operand, host)).empty())
    return "no variable name in file name " + shown_name(operand);
  return {};
}

// The input list, into `inputs`. A name refused ends the run, but for -l, which lists the
// other files: the refusal of each input is given back (empty where none), and a refused
// input has no path, so that its name reaches no file system call.
std::vector<std::string> build_input_list(int argc, char *argv[], int first, const RunParameters &p,
                                          Inputs &inputs, const HostConventions &host) {
  int count = argc - first;
  if (count < 1)
    fatal("no files specified");
  if (count > kMaxFiles)
    fatal("cannot handle more than " + std::to_string(kMaxFiles) + " files");
  std::vector<std::string> refusals(static_cast<size_t>(count));
  inputs.assign(static_cast<size_t>(count), Input{});
  for (int k = 0; k < count; ++k) {
    std::string_view operand = argv[first + k];
    if (std::string why = name_refusal(operand, p, host); !why.empty()) {
      if (!p.list)
        fatal(why);
      refusals[static_cast<size_t>(k)] = why;
      continue;
    }
    std::string path = p.directory + std::string(operand);
    std::string name = variable_name(operand, host);
    inputs[k] = Input{path, name, written_variable_name(name), Probe{}};
    if (p.verbose)
      out("        NetCDF File " + std::to_string(k + 1) + ": " + path + "\n");
  }
  if (p.verbose)
    out("\n");
  return refusals;
}

// The data file once emptied: its bare descriptor for binary fields (one writev each), or a
// text stream of the host that gathers ASCII lines 64 KB at a time.
struct DataFile {
  UniqueFd binary;
  File text;
};

DataFile start_data_file(Output &output, const RunParameters &p, const HostConventions &host) {
  DataFile data;
  if (!p.ascii) {
    data.binary = output.binary_descriptor();
    return data;
  }
  data.text = output.text_stream(host);
  static char text_buffer[64 * 1024];
  std::setvbuf(data.text.get(), text_buffer, _IOFBF, sizeof text_buffer);
  return data;
}

void finish_data_file(DataFile data, const RunParameters &p) {
  if (p.ascii)
    close_output(std::move(data.text), p.data_file);
  else
    close_output(std::move(data.binary), p.data_file);
}

// Each field goes to the netCDF file where there is one, else to the data file. Gives
// whether any value written was not land.
bool convert(const RunParameters &p, const Window &window, const Inputs &inputs, FieldGrid &grid,
             FieldGrid &climatology, const DataFile *data, CfOutput *netcdf,
             const HostConventions &host) {
  auto reading = [&](const Input &input, int month, int year) {
    if (p.verbose)
      out(" [] reading " + input.path + " for " + std::to_string(month) + "/" +
          std::to_string(year) + "\n");
  };
  bool ocean = false;
  for (int year = window.first_year; year <= window.last_year; ++year)
    for (int month = window.first_month; month <= window.last_month; ++month)
      for (int k = 0; k < static_cast<int>(inputs.size()); ++k) {
        const Input &input = inputs[k];
        if (p.full_field) {
          reading(input, month, 0);
          reading(input, month, year);
          get_full_field(month, year, input.path.c_str(), grid, climatology, host, &input.probe);
        } else {
          reading(input, month, year);
          get_osma(month, year, input.path.c_str(), grid, host, &input.probe);
        }
        if (p.swap)
          xswap(grid);
        ocean = ocean || window_has_value(grid, window); // the window of the grid as written
        if (p.debug)
          debug_map(grid, host); // after the swap: the map shows what is written
        if (netcdf)
          netcdf->write_field(grid, k);
        else if (p.ascii)
          write_field(grid, window, data->text.get(), p.data_file, host);
        else
          write_field(grid, window, data->binary.get(), p.data_file, host);
      }
  return ocean;
}

// A window that holds no ocean point converts all the same: its fields are all land.
void note_all_land(bool ocean) {
  if (!ocean)
    warn("note: the window holds no ocean point: every value written is land (-1.E10)");
}

// -d data without its ending / joins data and sst.nc into datasst.nc. Where that is no file
// and data/sst.nc is one, the failure to open it says what -d takes.
std::string directory_note(const std::string &dir, const Input &input,
                           const HostConventions &host) {
  if (dir.empty() || dir.back() == '/' || (host.backslash_separates && dir.back() == '\\'))
    return {};
  struct stat st;
  const std::string &joined = input.path;
  if (lstat(joined.c_str(), &st) == 0 || errno != ENOENT)
    return {};
  const std::string meant = dir + "/" + joined.substr(dir.size());
  if (stat(meant.c_str(), &st) != 0)
    return {};
  return "-d takes a directory ending in /: -d " + shown_name(dir + "/") + " reads " +
         shown_name(meant);
}

// An allocation that fails anywhere ends the run with one line, not with std::terminate;
// the reserve gives that line the memory it needs.
char *memory_reserve = nullptr;

void end_out_of_memory() {
  std::free(std::exchange(memory_reserve, nullptr));
  std::set_new_handler(nullptr);
  fatal("out of memory.");
}

} // namespace

int seaslab_main(int argc, char *argv[], const HostConventions &host) {
  keep_standard_descriptors_taken();
  refuse_tight_address_space(host);
  refuse_tight_stack(host);
  // A write past the file size limit (ulimit -f) then fails, and the run ends on its line
  // with the temporaries removed, instead of by the signal.
  std::signal(SIGXFSZ, SIG_IGN);
  // Under a tight ulimit -v the reserve itself may not fit: that too is out of memory. From
  // malloc, which returns null, where new (std::nothrow) throws inside and, with no memory
  // left for the exception either, ends in std::terminate.
  memory_reserve = static_cast<char *>(std::malloc(64 * 1024));
  if (memory_reserve == nullptr)
    fatal("out of memory.");
  std::set_new_handler(end_out_of_memory);
  use_host_console(host);
  keep_console_lines_until_the_outputs_are_checked();
  RunParameters p;
  if (argc < 2) {
    logo();
    usage();
    return kExitFailure;
  }
  FieldGrid grid;
  if (!grid.allocate())
    fatal("out of memory.");

  int first = parse_options(argc, argv, p, host);
  // -f's climatology, read before each anomaly: a grid more, taken from the room the
  // libraries need unless the start counts it too.
  FieldGrid climatology;
  if (p.full_field) {
    refuse_tight_address_space(host, kClimatologyGridBytes);
    if (!climatology.allocate())
      fatal("out of memory.");
  }
  Inputs inputs;
  const std::vector<std::string> name_refusals =
      build_input_list(argc, argv, first, p, inputs, host);
  // Before the run opens a descriptor of its own: /dev/fd/N may then only name one inherited.
  if (!p.list)
    claim_inherited_outputs({&p.data_file, &p.ctl_file, &p.netcdf_file});
  if (p.list) {
    refuse_console_on_inputs(inputs, ConsoleUse::stdout_too);
    return list_inputs(
        inputs, name_refusals, stdout_was_closed,
        [&](int k) { return directory_note(p.directory, inputs[k], host); }, host);
  }
  // What is known to fail later fails now, before any output exists.
  const ConsoleUse console = console_use(p.verbose);
  const Window window = window_of(p);
  refuse_console_on_inputs(inputs, console);
  if (p.netcdf_file.empty()) {
    refuse_misread_descriptor(inputs, p.data_file, p.ctl_file);
    refuse_data_file_past_size_limit(p.data_file,
                                     least_data_file_bytes(window, inputs, p.ascii, host));
  } else {
    refuse_cf_run(p.ascii, inputs);
    refuse_unusable_netcdf_file(p.netcdf_file, inputs, console);
  }
  // The reader's copy of an input, as large as the file at most, is taken from the room HDF5
  // needs unless the start counts it too: with a copy of tens of MiB, HDF5's create died of
  // SIGSEGV, or an open failed with "Not a valid ID". The probe makes the first copy.
  if (!p.netcdf_file.empty()) {
    std::uint64_t largest_input = 0;
    for (const Input &input : inputs)
      if (struct stat st; stat(input.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        largest_input = std::max(largest_input, static_cast<std::uint64_t>(st.st_size));
    refuse_tight_address_space(host, (p.full_field ? kClimatologyGridBytes : 0) + largest_input);
  }
  // Each input's probe: the conversion takes only the version of the file probed.
  for (Input &input : inputs) {
    set_fatal_note(directory_note(p.directory, input, host));
    input.probe = probe_osma(window, p.full_field, input.path.c_str());
  }
  set_fatal_note({});

  if (!p.netcdf_file.empty()) {
    CfOutput netcdf(p.netcdf_file, window, inputs, p.full_field, history_line(argc, argv));
    bool ocean = convert(p, window, inputs, grid, climatology, nullptr, &netcdf, host);
    finish_standard_output(); // a run whose echo was lost is a failed run: nothing in place
    netcdf.commit();
    note_all_land(ocean);
    return kExitSuccess;
  }

  // Both opens are tried before either is tested; nothing is truncated before the checks.
  Output ctl_output(p.ctl_file, "control file"), data_output(p.data_file, "data file");
  refuse_unopened_outputs({&ctl_output, &data_output}, inputs);
  refuse_unsafe_outputs({&ctl_output, &data_output}, inputs, console);
  refuse_data_file_without_room({&ctl_output, &data_output}, data_output,
                                least_data_file_bytes(window, inputs, p.ascii, host));
  File ctl = ctl_output.text_stream(host);
  DataFile data = start_data_file(data_output, p, host);
  for (const std::string &note : {time_axis_note(window), ctl_name_note(p, host)})
    if (!note.empty())
      warn(note);
  write_ctl(window, inputs, p.data_file, p.ctl_file, std::move(ctl));
  bool ocean = convert(p, window, inputs, grid, climatology, &data, nullptr, host);
  finish_data_file(std::move(data), p);
  finish_standard_output(); // a run whose echo was lost is a failed run: nothing in place
  // Only a completed run puts its files in place, the pair as one: from the first step on,
  // every signal that can be blocked is held, and a failing step puts the older data file back.
  commit_outputs({&data_output, &ctl_output});
  note_all_land(ocean);
  return kExitSuccess;
}

void debug_map(const FieldGrid &grid, const HostConventions &host) {
  std::string map;
  for (int r = kRows - 1; r >= 0; r -= 5) {
    map += "\n ";
    for (int c = 0; c < kCols; c += 32) {
      float v = grid[r][c];
      map +=
          std::bit_cast<std::uint32_t>(v) == kMissingBits ? "  L   " : format_g5_2(v, host) + " ";
    }
  }
  map += "\n\n";
  out(map);
}
