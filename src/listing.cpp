// The listing (-l): what each input holds, a process of its own a file.
//
// The calls of netCDF's version 2 interface (ncvarid, ncattget, ncvarget, ncclose) are made in
// the library's default error mode (verbose and fatal): a failing one prints the library's own
// diagnostic and ends the listing of that file with status 3.
#include "listing.h"

#include "classic_check.h"
#include "fatal.h"
#include "input_snapshot.h"
#include "names.h"
#include "osma_checks.h"
#include "unique_fd.h"

#include <netcdf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

// -l: what a file holds, after the checks and library calls a conversion of any of its
// fields makes (for the last field of each variable, as the probe does), so that a file the
// reader would refuse is refused here in the same words.

// The fields of a file and the last position of each that a run can ask for; a variable of
// another type or rank keeps a read of its rank, which the library's checks then refuse.
std::vector<PlannedRead> listing_reads(const ClassicHeader &h) {
  const std::uint64_t points = kOceanPoints;
  std::vector<PlannedRead> reads = {{"lon", {0}, {points}}, {"lat", {0}, {points}}};
  const ClassicVariable *clm = find_variable(h, "clm"), *anom = find_variable(h, "anom");
  auto shaped = [](const ClassicVariable *v, std::size_t rank) {
    return v->type == NC_SHORT && v->shape.size() == rank;
  };
  if (clm == nullptr && anom == nullptr) // what a default run reads, refused as it would be
    reads.push_back({"clm", {11, 0}, {1, points}});
  if (clm != nullptr) {
    std::uint64_t months =
        shaped(clm, 2) ? std::min<std::uint64_t>(dimension_length(h, *clm, 0), 12) : 1;
    if (months > 0)
      reads.push_back({"clm", {months - 1, 0}, {1, points}});
  }
  if (anom != nullptr) {
    std::uint64_t years = shaped(anom, 3) ? dimension_length(h, *anom, 0) : 1;
    std::uint64_t months = shaped(anom, 3) ? std::min<std::uint64_t>(anom->shape[1], 12) : 1;
    if (years > 0 && months > 0)
      reads.push_back({"anom", {years - 1, months - 1, 0}, {1, 1, points}});
  }
  return reads;
}

std::string shortest(float v) {
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return std::string(text, end);
}

std::string text_attributes(const ClassicVariable &v) {
  std::string shown;
  for (const char *name : {"long_name", "units"})
    for (const TextAttribute &a : v.text_attributes)
      if (a.name == name) {
        shown += (shown.empty() ? "" : ", ") + std::string(name) + " " + shown_name(a.value);
        break;
      }
  return shown;
}

// The line of the years of "anom" whose every value a run can read (the months it can ask
// for, the points it reads) unpacks, as the host unpacks, to zero; or empty. A year at a
// time, checked, copied and read as a field is, so that memory holds one year, whatever the
// file's length.
std::string zero_years_line(const char *path, const struct stat &version, std::uint64_t years,
                            std::uint64_t months, float scale, float offset,
                            const HostConventions &host) {
  // Unpacking is monotonic in the stored value (each rounding is), so the values that unpack
  // to zero are one run of them: from `lowest` to `highest`, none where lowest > highest.
  int lowest = 32768, highest = -32769;
  for (int v = -32768; v <= 32767; ++v) {
    const short stored = static_cast<short>(v);
    if ((host.extended_unpack ? x87_unpack(stored, scale, offset)
                              : two_roundings_unpack(stored, scale, offset)) == 0.0f) {
      lowest = std::min(lowest, v);
      highest = v;
    }
  }
  auto all_zero = [&](const std::vector<short> &year) {
    if (lowest > highest)
      return false;
    // One unsigned comparison a value, without an early exit: the loop runs on vector lanes.
    const auto span = static_cast<std::uint32_t>(highest - lowest);
    std::uint32_t outside = 0;
    for (short v : year)
      outside |= static_cast<std::uint32_t>(static_cast<std::uint32_t>(v - lowest) > span);
    return outside == 0;
  };
  std::vector<short> values(static_cast<std::size_t>(months) * kOceanPoints);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs; // first and last year position
  for (std::uint64_t y = 0; y < years; ++y) {
    const std::vector<PlannedRead> reads = {{"anom", {y, 0, 0}, {1, months, kOceanPoints}}};
    CheckedInput input(
        path, [&](const ClassicHeader &) { return reads; }, MemoryImage::of_run(path), &version);
    int ncid = input.open_in_library();
    int id = ncvarid(ncid, "anom");
    long start[3] = {static_cast<long>(y), 0, 0};
    long count[3] = {1, static_cast<long>(months), kOceanPoints};
    ncvarget(ncid, id, start, count, values.data());
    ncclose(ncid);
    if (!all_zero(values))
      continue;
    if (!runs.empty() && runs.back().second + 1 == y)
      runs.back().second = y;
    else
      runs.push_back({y, y});
  }
  if (runs.empty())
    return {};
  std::string line = "        years holding only zeros: ";
  for (std::size_t k = 0; k < runs.size(); ++k) {
    line += (k ? ", " : "") + std::to_string(1945 + runs[k].first);
    if (runs[k].second != runs[k].first)
      line += "-" + std::to_string(1945 + runs[k].second);
  }
  return line + "\n";
}

const char *format_name(int version) {
  return version == 1   ? "netCDF classic (CDF-1)"
         : version == 2 ? "netCDF 64-bit offset (CDF-2)"
                        : "netCDF 64-bit data (CDF-5)";
}

// Writes on stdout what the file holds, after the checks and library calls of a conversion;
// a file they refuse ends the process as a conversion would.
void list_osma(const char *path, const HostConventions &host) {
  CheckedInput input(path, listing_reads, MemoryImage::of_run(path));
  const ClassicHeader &h = input.header();
  const std::vector<PlannedRead> &reads = input.reads();
  const RunRange run{1, 1, 45, 45, false}; // the reads stay within what the file holds
  explain_absent(input, path, std::span(reads).first(2), run);
  bool no_field = find_variable(h, "clm") == nullptr && find_variable(h, "anom") == nullptr;

  int ncid = input.open_in_library();
  int lon_id = ncvarid(ncid, "lon");
  int lat_id = ncvarid(ncid, "lat");
  require_short_variable(ncid, lon_id, 1, path, "lon");
  require_short_variable(ncid, lat_id, 1, path, "lat");
  std::string block = std::string(path) + ": " + format_name(h.version) + ", " +
                      std::to_string(dimension_length(h, *find_variable(h, "lon"), 0)) +
                      " points\n";
  std::uint64_t anom_years = 0, anom_months = 0; // of a listed "anom"
  float anom_scale = 0, anom_offset = 0;
  for (const char *name : {"clm", "anom"}) {
    const ClassicVariable *v = find_variable(h, name);
    bool climatology = std::strcmp(name, "clm") == 0;
    if (v == nullptr && !no_field) {
      block += std::string("  ") + name + ": none\n";
      continue;
    }
    int id = ncvarid(ncid, name);
    require_short_variable(ncid, id, climatology ? 2 : 3, path, name);
    if (v == nullptr || v->shape.size() != (climatology ? 2u : 3u))
      continue; // not reached: the library and the check above end the run first
    float scale = read_float_attribute(ncid, id, path, name, "scale_factor");
    float offset = read_float_attribute(ncid, id, path, name, "add_offset");
    if (!climatology) {
      anom_scale = scale;
      anom_offset = offset;
    }
    auto n = [](std::uint64_t k) { return std::to_string(k); };
    std::uint64_t months = dimension_length(h, *v, climatology ? 0 : 1);
    std::string line = std::string("  ") + name + ": ";
    if (!climatology) {
      std::uint64_t years = dimension_length(h, *v, 0);
      anom_years = years;
      anom_months = std::min<std::uint64_t>(months, 12);
      line += years == 0 ? std::string("no years")
                         : n(1945) + "-" + n(1944 + years) + " (-y 45," + n(44 + years) + ")";
      line += ", ";
    }
    line += months == 0 ? std::string("no months") : "months 1-" + n(months);
    line += ", scale_factor " + shortest(scale) + ", add_offset " + shortest(offset) + "\n";
    if (std::string attributes = text_attributes(*v); !attributes.empty())
      line += std::string(climatology ? "       " : "        ") + attributes + "\n";
    block += line;
  }
  explain_short(input, path, reads, run);

  std::vector<short> chunk(kChunkPoints);
  for (const PlannedRead &read : reads) {
    int id = std::strcmp(read.name, "lon") == 0   ? lon_id
             : std::strcmp(read.name, "lat") == 0 ? lat_id
                                                  : ncvarid(ncid, read.name);
    read_points(ncid, id, read, kOceanPoints - kChunkPoints, chunk.data());
  }
  ncclose(ncid);
  if (anom_years > 0 && anom_months > 0)
    block += zero_years_line(path, input.version(), anom_years, anom_months, anom_scale,
                             anom_offset, host);
  if (!put_text(stdout, block))
    standard_output_fatal(errno);
}

// A pipe whose ends close on exec, as every descriptor the program opens.
bool make_pipe(int ends[2]) {
#if SEASLAB_HAVE_PIPE2
  return pipe2(ends, O_CLOEXEC) == 0;
#else
  // One thread runs here, so no fork comes between the pipe and its flags.
  if (pipe(ends) != 0)
    return false;
  if (fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0)
    return true;
  const int error = errno;
  close(ends[0]);
  close(ends[1]);
  errno = error;
  return false;
#endif
}

} // namespace

// -l: each file is listed by a process of its own, so that a file the reader refuses (which
// ends that process, in the library's words where the library refuses it) leaves the next
// file listed. Its block comes back through a pipe and is written here: once stdout cannot
// be written, one line says so and the listing ends. The status is that of the first file
// refused, 0 when none was.
int list_inputs(const Inputs &inputs, const std::vector<std::string> &name_refusals,
                bool stdout_was_closed, const std::function<std::string(int)> &note_of,
                const HostConventions &host) {
  if (stdout_was_closed)
    standard_output_fatal(EBADF);
  // A caller that ignores SIGCHLD has the children reaped by the system, and nothing is left
  // to wait for: they are the listing's own.
  std::signal(SIGCHLD, SIG_DFL);
  int result = 0;
  for (int k = 0; k < static_cast<int>(inputs.size()); ++k) {
    if (const std::string &why = name_refusals[static_cast<size_t>(k)]; !why.empty()) {
      warn(why);
      if (result == 0)
        result = kExitFailure;
      continue;
    }
    if (std::fflush(stdout) != 0) // nothing buffered may be written twice
      finish_standard_output();
    int ends[2];
    if (!make_pipe(ends))
      fatal("cannot list " + inputs[k].path + ": " + std::strerror(errno));
    UniqueFd from_child(ends[0]), to_parent(ends[1]);
    pid_t child = fork();
    if (child < 0)
      fatal("cannot list " + inputs[k].path + ": " + std::strerror(errno));
    if (child == 0) {
      from_child.reset();
      if (dup2(to_parent.get(), STDOUT_FILENO) < 0)
        fatal("cannot list " + inputs[k].path + ": " + std::strerror(errno));
      to_parent.reset();
      set_fatal_note(note_of(k));
      list_osma(inputs[k].path.c_str(), host);
      std::exit(finish_standard_output());
    }
    to_parent.reset();
    // All of it before the wait: a block larger than the pipe holds would stop the child.
    std::string block;
    char chunk[16 * 1024];
    for (ssize_t got; (got = read(from_child.get(), chunk, sizeof chunk)) != 0;) {
      if (got > 0)
        block.append(chunk, static_cast<size_t>(got));
      else if (errno != EINTR)
        fatal("cannot list " + inputs[k].path + ": " + std::strerror(errno));
    }
    int status;
    while (waitpid(child, &status, 0) < 0)
      if (errno != EINTR)
        fatal(std::string("cannot list ") + inputs[k].path + ": " + std::strerror(errno));
    // As the child wrote it, in the host's line ends. A reader of the listing that has gone
    // (| head) ends the run by SIGPIPE, as a filter ends.
    iovec piece{block.data(), block.size()};
    if (!block.empty() && !write_all(STDOUT_FILENO, &piece, 1))
      standard_output_fatal(errno);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : kExitSignalBase + WTERMSIG(status);
    if (!WIFEXITED(status))
      warn(inputs[k].path + ": the listing ended by signal " + std::to_string(WTERMSIG(status)));
    if (result == 0)
      result = code;
  }
  return std::max(result, finish_standard_output());
}
