// The driver: input list, the outputs and their identity checks, the conversion loop.
#include "seaslab.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace {

void out(std::string_view text) { put_text(stdout, text); }

// With 0, 1 or 2 closed, the outputs would take their numbers and the console's lines would
// land inside the data file.
void keep_standard_descriptors_taken() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
      std::abort();
}

void build_input_list(int argc, char *argv[], int first, RunParameters &p,
                      const HostConventions &host) {
  int count = argc - first;
  if (count < 1)
    fail("seaslab: no files specified");
  if (count > kMaxFiles)
    fail("seaslab: cannot handle more than " + std::to_string(kMaxFiles) + " files");
  for (int k = 0; k < count; ++k) {
    std::string_view operand = argv[first + k];
    if (operand.size() > kNameMax)
      fail("seaslab: file name longer than " + std::to_string(kNameMax) +
           " characters: " + std::string(operand));
    if (std::string why = unsafe_name_reason(operand); !why.empty())
      fail("seaslab: file name " + why + ": " + shown_name(operand));
    std::string path = p.directory + std::string(operand);
    if (path.size() > kNameMax)
      fail("seaslab: path longer than " + std::to_string(kNameMax) + " characters: " + path);
    std::string name = variable_name(operand, host);
    // GrADS cannot open a variable line without a name, and underscores are dropped from it.
    if (name.find_first_not_of('_') == std::string::npos)
      fail("seaslab: no variable name in file name \"" + std::string(operand) + "\"");
    p.paths[k] = path;
    p.varnames[k] = name;
    if (p.verbose)
      out("        NetCDF File " + std::to_string(k + 1) + ": " + path + "\n");
  }
  p.nfiles = count;
  if (p.verbose)
    out("\n");
}

// An output opened for writing but not yet truncated: what it is can be compared first.
class Output {
public:
  explicit Output(const std::string &name) : name_(name) {
    struct stat before;
    bool existed = stat(name.c_str(), &before) == 0;
    fd_.reset(open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd_) {
      error_ = errno;
      return;
    }
    if (fstat(fd_.get(), &st_) != 0)
      std::abort();
    if (!existed) {
      // Through a link the file made is the link's target: that is what a refusal removes.
      if (char *real = realpath(name.c_str(), nullptr)) {
        created_ = real;
        std::free(real);
      }
    }
  }
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  bool is_open() const { return static_cast<bool>(fd_); }
  int error() const { return error_; }
  const std::string &name() const { return name_; }
  // Only regular files can be one another: /dev/null may well be both outputs.
  bool is(const struct stat &other) const {
    return S_ISREG(st_.st_mode) && S_ISREG(other.st_mode) && st_.st_dev == other.st_dev &&
           st_.st_ino == other.st_ino;
  }
  bool is(const Output &other) const { return is(other.st_); }
  // Removes the file if this run made it and its name still leads to it.
  void remove_if_created() const {
    struct stat now;
    if (!created_.empty() && stat(created_.c_str(), &now) == 0 && is(now))
      unlink(created_.c_str());
  }
  // Empties the file, then hands its descriptor to a stream.
  File stream(bool text, const HostConventions &host) {
    if (S_ISREG(st_.st_mode) && ftruncate(fd_.get(), 0) != 0)
      write_error(name_);
    std::FILE *f = text ? open_text_stream(fd_.get(), host) : fdopen(fd_.get(), "wb");
    if (f == nullptr)
      write_error(name_);
    fd_.release(); // the stream closes it now
    return File(f);
  }

private:
  std::string name_;
  UniqueFd fd_;
  int error_ = 0;
  struct stat st_ {};
  std::string created_; // the real path of the file this run created, if it did
};

// Opening the outputs truncates them: an output that is an input, or both outputs in one
// file, would destroy what the run is about to read or write. Files are compared by what
// was opened, so links and other names for the same file are seen through.
void refuse_overlapping_outputs(const RunParameters &p, const Output &ctl, const Output &data) {
  std::string refusal;
  if (ctl.is(data))
    refusal = "seaslab: the data file and the control file are the same file: " + p.data_file;
  for (int k = 0; k < p.nfiles && refusal.empty(); ++k) {
    struct stat input;
    if (stat(p.paths[k].c_str(), &input) != 0)
      continue;
    for (const Output *output : {&data, &ctl})
      if (output->is(input)) {
        refusal = "seaslab: output file " + output->name() + " is also an input file";
        break;
      }
  }
  if (refusal.empty())
    return;
  ctl.remove_if_created();
  data.remove_if_created();
  fail(refusal);
}

void convert(const RunParameters &p, FieldGrid &grid, std::FILE *data,
             const HostConventions &host) {
  for (int year = p.y1; year <= p.y2; ++year)
    for (int month = p.m1; month <= p.m2; ++month)
      for (int k = 0; k < p.nfiles; ++k) {
        if (p.verbose)
          out(" [] reading " + p.paths[k] + " for " + std::to_string(month) + "/" +
              std::to_string(year) + "\n");
        get_osma(month, year, p.paths[k].c_str(), grid, host);
        if (p.swap)
          xswap(grid);
        if (p.debug)
          debug_map(grid, host); // after the swap: the map shows what is written
        write_field(grid, p, data, host);
      }
}

} // namespace

// An allocation that fails anywhere ends the run with one line, not with std::terminate;
// the reserve gives that line the memory it needs.
static char *memory_reserve = nullptr;

static void end_out_of_memory() {
  delete[] std::exchange(memory_reserve, nullptr);
  std::set_new_handler(nullptr);
  fail("seaslab: out of memory.");
}

int seaslab_main(int argc, char *argv[], const HostConventions &host) {
  keep_standard_descriptors_taken();
  memory_reserve = new char[64 * 1024];
  std::set_new_handler(end_out_of_memory);
  use_host_console(host);
  RunParameters p;
  if (argc < 2) {
    logo();
    usage();
    return 1;
  }
  FieldGrid grid;
  if (!grid.allocate())
    fail("seaslab: out of memory.");

  int first = parse_options(argc, argv, p, host);
  build_input_list(argc, argv, first, p, host);
  for (int k = 0; k < p.nfiles; ++k)
    probe_osma(p, p.paths[k].c_str(), host); // what would fail later fails before any output

  // Both opens are tried before either is tested.
  Output ctl_output(p.ctl_file), data_output(p.data_file);
  if (!ctl_output.is_open() || !data_output.is_open()) {
    for (const Output *output : {&ctl_output, &data_output})
      if (!output->is_open())
        put_text(stderr, "seaslab: cannot open " + output->name() + ": " +
                             std::strerror(output->error()) + "\n");
    out("seaslab: error opening output GrADS files\n");
    std::exit(1);
  }
  refuse_overlapping_outputs(p, ctl_output, data_output);
  File ctl = ctl_output.stream(true, host);
  File data = data_output.stream(p.ascii, host);
  // Binary fields bypass the stream (one writev each); text lines are gathered 64 KB at a time.
  static char text_buffer[64 * 1024];
  if (p.ascii)
    std::setvbuf(data.get(), text_buffer, _IOFBF, sizeof text_buffer);
  write_ctl(p, std::move(ctl));
  convert(p, grid, data.get(), host);
  close_output(std::move(data), p.data_file);
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    fail(std::string("seaslab: error writing standard output: ") + std::strerror(errno));
  return 0;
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
