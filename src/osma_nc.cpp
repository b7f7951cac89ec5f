// The compact field reader: one month of one variable onto the full grid.
//
// Every netCDF call is made in the library's default error mode (verbose and fatal), so a
// failing call prints the library's own diagnostic and ends the process with status 3.
#include "seaslab.h"

#include "classic_check.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <netcdf.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void reader_fail(const std::string &message) { fail("get_osma: " + message); }

// ncvarget copies in the stored type, so anything but a short of the expected rank
// would overrun the scratch arrays. The look-up is the quiet one: where it fails, ncvarget
// itself reports the fault under its own name.
void require_short_variable(int ncid, int varid, int rank, const char *path, const char *name) {
  nc_type type;
  int ndims;
  if (nc_inq_var(ncid, varid, nullptr, &type, &ndims, nullptr, nullptr) != NC_NOERR)
    return;
  if (type != NC_SHORT || ndims != rank)
    reader_fail(std::string(path) + ": variable \"" + name + "\" is not a " + std::to_string(rank) +
                "-dimensional short");
}

// ncattget copies in the stored type: only a single float fits the float it is read into.
// Where the quiet look-up fails, ncattget is called all the same, to report it as its own.
float read_float_attribute(int ncid, int varid, const char *path, const char *var,
                           const char *name) {
  nc_type type;
  std::size_t length;
  float value;
  bool one_float = nc_inq_att(ncid, varid, name, &type, &length) == NC_NOERR;
  if (!one_float)
    ncattget(ncid, varid, name, &value); // ends the run with the library's diagnostic
  if (!one_float || type != NC_FLOAT || length != 1)
    reader_fail(std::string(path) + ": attribute \"" + var + ":" + name + "\" is not one float");
  ncattget(ncid, varid, name, &value);
  return value;
}

// One version of a file's contents: the change time is compared besides the modification
// time, since cp -p, touch -r, rsync -t and tar put the modification time back after a
// rewrite, and no unprivileged call sets the change time.
bool same_contents_stamp(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A failure to open, in the library's own words and status: the library is never handed
// the user's name, so what it would have reported is reported here, naming that file.
[[noreturn]] void open_failure(const char *path, const char *reason) {
  fail("ncopen: filename \"" + std::string(path) + "\": " + reason, 3);
}

// netCDF-C reads a name that begins with "[" or "scheme://" as a URL (NCZarr, DAP2), and
// would follow it to a store, a server or a FIFO inside one.
bool names_a_url(std::string_view path) {
  if (path.starts_with('['))
    return true;
  std::size_t k = 0;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.empty() || !letter(path[0]))
    return false;
  while (k < path.size() && (letter(path[k]) || (path[k] >= '0' && path[k] <= '9') ||
                             path[k] == '+' || path[k] == '-' || path[k] == '.'))
    ++k;
  return path.substr(k).starts_with("://");
}

// The one file the library ever opens: a private memory file, made once per run and
// rewritten for every field with the bytes the check read, at their own offsets. Nobody
// else can change it between the check and the library's reads.
class MemoryFile {
public:
  // Made on first use, before the library's first call; `path` is the input that needs it.
  static MemoryFile &of_run(const char *path) {
    static MemoryFile file(path);
    return file;
  }
  int fd() const { return fd_.get(); }
  // The name the library opens: this very file, whatever the user's names lead to.
  const char *name() const { return name_.c_str(); }

  // The hard file size limit (ulimit -f), which holds for the memory file too and up to
  // which a copy raises the soft one (Copying).
  std::uint64_t size_limit() const { return size_limit_; }

  // For the length of a copy into the file, the soft file size limit raised to the hard one:
  // the private copy is no output of the run, and does not count against what the user let
  // the run write. Put back before any output is written.
  class Copying {
  public:
    Copying() {
      raised_ = getrlimit(RLIMIT_FSIZE, &saved_) == 0 && saved_.rlim_cur != saved_.rlim_max;
      if (raised_) {
        struct rlimit up = {saved_.rlim_max, saved_.rlim_max};
        raised_ = setrlimit(RLIMIT_FSIZE, &up) == 0;
      }
    }
    ~Copying() {
      if (raised_ && setrlimit(RLIMIT_FSIZE, &saved_) != 0)
        fail("get_osma: cannot put the file size limit back: " + std::string(std::strerror(errno)));
    }
    Copying(const Copying &) = delete;
    Copying &operator=(const Copying &) = delete;

  private:
    struct rlimit saved_ {};
    bool raised_ = false;
  };

  // Readies the file for the next field's bytes: clears what the last field held and this
  // one does not rewrite (freeing its pages), and gives it the input's size. Rewriting the
  // ranges that stay, instead of emptying the file, keeps the kernel from freeing and zeroing
  // the same pages again for every field. false, with errno, on failure.
  bool prepare(std::uint64_t size, const std::vector<ByteRange> &next) {
    source_.reset();
    for (const ByteRange &old : held_) {
      if (std::find(next.begin(), next.end(), old) != next.end())
        continue;
      if (fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(old.begin), static_cast<off_t>(old.end - old.begin)) != 0)
        return false; // what holds() promised may be gone: no field goes on from here
    }
    held_ = next; // what the writes to come may leave there, whether or not they all succeed
    if (size != size_) {
      if (ftruncate(fd_.get(), static_cast<off_t>(size)) != 0)
        return false;
      size_ = size;
    }
    return true;
  }

  // Whether the range holds the bytes of this very version of a file (same file, size and
  // modification time) since an earlier field: "lon" and "lat" are the same bytes for every
  // field of a file, and are not copied again. Were the file changed and its time set back,
  // the library would read the bytes that the check read before, never unchecked ones.
  // Asked before prepare().
  bool holds(const ByteRange &range, const struct stat &version) const {
    return source_ && same_contents_stamp(*source_, version) &&
           std::find(held_.begin(), held_.end(), range) != held_.end();
  }
  // All of prepare()'s ranges now hold the bytes of this version.
  void copied_from(const struct stat &version) { source_ = version; }

private:
  explicit MemoryFile(const char *path) {
    // The library would read .ncrc, .daprc and .dodsrc in the working directory and home,
    // and .aws/credentials and .aws/config under the directory this names (home, or /tmp
    // without one); under /dev/null there can be none (a FIFO there would block it for ever).
    setenv("NCRCENV_IGNORE", "1", 1);
    setenv("NC_TEST_AWS_DIR", "/dev/null", 1);
    fd_.reset(memfd_create("seaslab-input", MFD_CLOEXEC));
    if (!fd_) {
      if (errno == EMFILE || errno == ENFILE)
        open_failure(path, std::strerror(errno));
      fail("get_osma: cannot make the memory file the library reads: " +
           std::string(std::strerror(errno)));
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY)
      size_limit_ = limit.rlim_max;
    name_ = "/proc/self/fd/" + std::to_string(fd_.get());
    struct stat own, named;
    if (fstat(fd_.get(), &own) != 0 || stat(name_.c_str(), &named) != 0 ||
        own.st_dev != named.st_dev || own.st_ino != named.st_ino)
      fail("get_osma: /proc is not mounted: the netCDF library can be handed the checked "
           "input only through /proc/self/fd");
  }

  UniqueFd fd_;
  std::string name_;
  std::uint64_t size_limit_ = UINT64_MAX;
  std::uint64_t size_ = 0;
  std::vector<ByteRange> held_;       // what this file holds besides zeros
  std::optional<struct stat> source_; // whose bytes all of held_ holds, if one file's
};

// One of the reader's reads: a variable, and the start and count of its hyperslab.
struct PlannedRead {
  const char *name;
  std::vector<std::uint64_t> start, count;
};

// The input as the library gets it: every byte the library will use is read here, checked
// and copied into the run's memory file, which is what the library opens.
// - only a regular file: devices, directories and FIFOs are refused (opened without
//   blocking, so a FIFO cannot stall us either);
// - no netCDF-4 (HDF5) file: the library would follow HDF5's external storage to other
//   files, FIFOs and devices, and a corrupt one can make it loop forever;
// - a classic header that is well formed and within the format's limits: the library
//   trusts its counts;
// - the bytes of every planned read inside the file: past the end of a cut file the library
//   reads zeros without a word. Only those: a file cut after them is read as it is.
// The memory file has the input's size and is sparse elsewhere, so the library sees the
// header, the size and the record count it would have seen.
class CheckedInput {
public:
  // The reads may depend on the header: `plan` is given it once it is checked.
  using Plan = std::function<std::vector<PlannedRead>(const ClassicHeader &)>;
  CheckedInput(const char *path, const Plan &plan, MemoryFile &memory) : path_(path) {
    if (names_a_url(path))
      refuse("not a local file (the netCDF library would read the name as a URL)");
    file_.reset(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat checked;
    if (!file_ || fstat(file_.get(), &checked) != 0)
      open_failure(path, std::strerror(errno));
    if (!S_ISREG(checked.st_mode))
      refuse("not a regular file");
    // /proc/self/fd/N of the memory file itself names nothing of the user's: without it, N
    // would not be open. Read, it would be rewritten under the reader.
    struct stat own;
    if (fstat(memory.fd(), &own) == 0 && own.st_dev == checked.st_dev &&
        own.st_ino == checked.st_ino)
      open_failure(path, std::strerror(ENOENT));
    const std::uint64_t file_size = static_cast<std::uint64_t>(checked.st_size);
    std::vector<std::uint8_t> bytes;
    ParsedHeader parsed;
    checked_ = checked;
    for (std::uint64_t want = 8192;; want *= 8) {
      // A file of /sys says 4096 bytes and holds fewer: the bytes there are are the file.
      bool whole = read_at(0, std::min({want, file_size, kMaxClassicHeaderBytes}), bytes, true);
      if (!has_classic_magic(bytes)) {
        refuse_hdf5(file_size);
        open_failure(path, nc_strerror(NC_ENOTNC));
      }
      parsed = parse_classic_header(bytes);
      if (parsed.status == HeaderStatus::complete)
        break;
      if (!parsed.limit.empty())
        refuse(parsed.limit);
      if (parsed.status == HeaderStatus::corrupt || bytes.size() == file_size || !whole ||
          want >= kMaxClassicHeaderBytes)
        refuse("corrupt or truncated netCDF header");
    }
    header_ = std::move(parsed.header);
    reads_ = plan(header_);

    std::vector<ByteRange> ranges = {{0, header_.size}};
    for (const PlannedRead &read : reads_)
      for (ByteRange range :
           classic_read_ranges(header_, read.name, NC_SHORT, read.start, read.count)) {
        if (range.end > file_size)
          refuse("truncated file: " + std::to_string(file_size) + " bytes, variable \"" +
                 read.name + "\" needs " + std::to_string(range.end));
        ranges.push_back(range);
      }

    // The copy has the input's size where the limit lets it; else it ends with the last byte
    // the library reads (it reads no size), and only a read past the limit cannot be copied.
    std::uint64_t copy_size = file_size;
    if (copy_size > memory.size_limit()) {
      copy_size = 0;
      for (const ByteRange &range : ranges)
        copy_size = std::max(copy_size, range.end);
      if (copy_size > memory.size_limit())
        refuse("the run reads bytes past the file size limit (ulimit -f) of " +
               std::to_string(memory.size_limit()) +
               " bytes, which holds for the reader's copy too");
    }
    std::vector<bool> held(ranges.size());
    for (std::size_t k = 1; k < ranges.size(); ++k)
      held[k] = memory.holds(ranges[k], checked);
    MemoryFile::Copying copying;
    if (!memory.prepare(copy_size, ranges))
      copy_failure();
    write_at(memory.fd(), 0, bytes.data(), header_.size);
    for (std::size_t k = 1; k < ranges.size(); ++k) {
      if (held[k])
        continue;
      read_at(ranges[k].begin, ranges[k].end - ranges[k].begin, bytes);
      write_at(memory.fd(), ranges[k].begin, bytes.data(), bytes.size());
    }
    // What was copied is one version of the file only if nobody wrote to it meanwhile.
    struct stat after;
    if (fstat(file_.get(), &after) != 0 || !same_contents_stamp(after, checked))
      refuse("changed while it was read");
    memory.copied_from(checked);
  }

  const ClassicHeader &header() const { return header_; }
  const std::vector<PlannedRead> &reads() const { return reads_; }
  // The version of the file that was copied: device, inode, size and modification time.
  const struct stat &version() const { return checked_; }

  // Right before the library opens the copy: the descriptor freed here is the one its open
  // takes, so that open cannot fail for want of one (it would name /proc/self/fd/N).
  void close_file() { file_.reset(); }

private:
  [[noreturn]] void refuse(const std::string &why) const {
    fail("get_osma: " + std::string(path_) + ": " + why);
  }

  // false where the file ends early, but only if `short_ok`: a file that ends before its own
  // size unchanged is cut short, not changed (the pseudo-files of /sys and /proc are).
  bool read_at(std::uint64_t offset, std::uint64_t size, std::vector<std::uint8_t> &bytes,
               bool short_ok = false) const {
    if (size != static_cast<std::size_t>(size)) // more than a 32-bit host can hold at all
      fail("get_osma: out of memory.");
    try {
      bytes.resize(size);
    } catch (const std::bad_alloc &) {
      fail("get_osma: out of memory.");
    }
    for (std::uint64_t done = 0; done < size;) {
      ssize_t got =
          pread(file_.get(), bytes.data() + done, size - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        open_failure(path_, std::strerror(errno));
      if (got == 0) {
        struct stat now;
        if (fstat(file_.get(), &now) != 0 || !same_contents_stamp(now, checked_))
          refuse("changed while it was read"); // it was longer when it was opened
        if (!short_ok)
          refuse("truncated file: it ends at byte " + std::to_string(offset + done) +
                 ", before the " + std::to_string(checked_.st_size) + " its size says");
        bytes.resize(static_cast<std::size_t>(done));
        return false;
      }
      done += static_cast<std::uint64_t>(got);
    }
    return true;
  }

  void write_at(int fd, std::uint64_t offset, const std::uint8_t *data, std::uint64_t size) const {
    for (std::uint64_t done = 0; done < size;) {
      ssize_t put = pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
        copy_failure();
      done += static_cast<std::uint64_t>(put);
    }
  }

  [[noreturn]] void copy_failure() const {
    if (errno == ENOMEM || errno == ENOSPC)
      fail("get_osma: out of memory.");
    refuse("cannot be copied into memory: " + std::string(std::strerror(errno)));
  }

  // The library opens a file as HDF5 where the signature stands at 0, 512, 1024, 2048, ...
  void refuse_hdf5(std::uint64_t file_size) const {
    std::uint8_t signature[8];
    for (std::uint64_t offset : hdf5_signature_offsets(file_size))
      if (pread(file_.get(), signature, 8, static_cast<off_t>(offset)) == 8 &&
          has_hdf5_signature(signature))
        refuse("not a classic netCDF file (nccopy -k classic converts it)");
  }

  const char *path_;
  UniqueFd file_;
  struct stat checked_ {};
  ClassicHeader header_;
  std::vector<PlannedRead> reads_;
};

void fill_missing(FieldGrid &grid) {
  for (int r = 0; r < kRows; ++r)
    std::fill_n(grid[r], kCols, kMissing);
}

// unpack() of eight stored values. Two roundings in float run on vector lanes: the same
// conversion and the same two float roundings, eight at a time. A plain loop of unpack()
// measured 3.5% slower on the whole reader; GCC's generic vectors compile on every target,
// 32-bit big-endian PowerPC included (without vector units they become scalar code).
template <bool Extended>
void unpack_group(const short *packed, float scale, float offset, float out[8]) {
  if constexpr (Extended) {
    for (int g = 0; g < 8; ++g)
      out[g] = x87_unpack(packed[g], scale, offset);
  } else {
    using Ints = std::int32_t __attribute__((vector_size(32)));
    using Floats = float __attribute__((vector_size(32)));
    Ints wide = {packed[0], packed[1], packed[2], packed[3],
                 packed[4], packed[5], packed[6], packed[7]};
    Floats product = __builtin_convertvector(wide, Floats) * scale;
    Floats sum = product + offset;
    std::memcpy(out, &sum, sizeof sum);
  }
}

// Places one chunk of points; points outside the grid are skipped, later points win.
// The range test runs over the whole chunk first, in a loop the compiler does many values
// at a time, so that the placing loop tests only when some point is out of range.
// One instance for each way of rounding, so that neither loop carries the other's code.
template <bool Extended>
void scatter(FieldGrid &grid, const short *lat, const short *lon, const short *value, float scale,
             float offset) {
  auto unpack_one = [&](short v) {
    if constexpr (Extended)
      return x87_unpack(v, scale, offset);
    else
      return two_roundings_unpack(v, scale, offset);
  };
  short lowest = 1, highest_lat = kRows, highest_lon = kCols;
  for (int k = 0; k < kChunkPoints; ++k) {
    lowest = std::min({lowest, lat[k], lon[k]});
    highest_lat = std::max(highest_lat, lat[k]);
    highest_lon = std::max(highest_lon, lon[k]);
  }
  if (lowest >= 1 && highest_lat <= kRows && highest_lon <= kCols) {
    // Rows by latitude index as stored (1-based), so a cell costs one subtraction less.
    float *band[kRows + 1] = {nullptr};
    for (int r = 0; r < kRows; ++r)
      band[r + 1] = grid[r];
    // Eight cells are found before any is written, so the processor does not wait on a
    // store to learn that the loads after it do not depend on it. Stores keep point order:
    // a later point in the same cell wins.
    constexpr int kGroup = 8;
    int k = 0;
    for (; k + kGroup <= kChunkPoints; k += kGroup) {
      float v[kGroup];
      float *cell[kGroup];
      unpack_group<Extended>(value + k, scale, offset, v);
      for (int g = 0; g < kGroup; ++g)
        cell[g] = band[lat[k + g]] + (lon[k + g] - 1);
      for (int g = 0; g < kGroup; ++g)
        *cell[g] = v[g];
    }
    for (; k < kChunkPoints; ++k)
      band[lat[k]][lon[k] - 1] = unpack_one(value[k]);
    return;
  }
  for (int k = 0; k < kChunkPoints; ++k) {
    unsigned row = static_cast<unsigned>(lat[k] - 1);
    unsigned col = static_cast<unsigned>(lon[k] - 1);
    if (row < unsigned(kRows) && col < unsigned(kCols))
      grid[static_cast<int>(row)][col] = unpack_one(value[k]);
  }
}

} // namespace

namespace {

// What the run asks of the file, for the lines that say why the library is about to fail.
struct RunRange {
  int m1, m2, y1, y2;
};

void explain(const std::string &line) { put_text(stderr, "seaslab: " + line + "\n"); }

// The variable the library's look-up finds: of several of one name, the last (its name table
// keeps the last one entered), so a line never explains a variable the library does not read.
const ClassicVariable *find_variable(const ClassicHeader &h, const char *name) {
  for (auto v = h.variables.rbegin(); v != h.variables.rend(); ++v)
    if (v->name == name)
      return &*v;
  return nullptr;
}

// Before the look-ups: a variable the header does not hold.
void explain_absent(const CheckedInput &input, const char *path, std::span<const PlannedRead> reads,
                    const RunRange &run) {
  for (const PlannedRead &read : reads) {
    if (find_variable(input.header(), read.name) != nullptr)
      continue;
    std::string what = std::string(path) + ": no variable \"" + read.name + "\"";
    if (std::strcmp(read.name, "clm") == 0)
      what += "; the run asks for the climatology (no -y)";
    else if (std::strcmp(read.name, "anom") == 0)
      what += "; the run asks for the anomalies of " + std::to_string(run.y1) + " to " +
              std::to_string(run.y2);
    explain(what);
    return;
  }
}

// Before the reads: a dimension shorter than the run needs, in the order the library tests
// them (years, months, points), for a variable of the type and rank the reader takes.
void explain_short(const CheckedInput &input, const char *path, std::span<const PlannedRead> reads,
                   const RunRange &run) {
  const ClassicHeader &h = input.header();
  for (const PlannedRead &read : reads) {
    const ClassicVariable *v = find_variable(h, read.name);
    if (v == nullptr || v->type != NC_SHORT || v->shape.size() != read.start.size())
      continue;
    auto extent = [&](std::size_t k) {
      return k == 0 && v->shape[0] == 0 ? h.numrecs : v->shape[k];
    };
    const std::size_t rank = v->shape.size();
    const std::string head = std::string(path) + ": \"" + read.name + "\" holds ";
    if (rank == 3 && extent(0) < static_cast<std::uint64_t>(run.y2 - 44)) {
      std::string line =
          head +
          (extent(0) == 0 ? "no years" : "the years 45 to " + std::to_string(44 + extent(0))) +
          "; the run asks for " + std::to_string(run.y1) + " to " + std::to_string(run.y2);
      if (run.y1 >= 1900)
        line += " (years count from 1900: " + std::to_string(run.y1 - 1900) + " is " +
                std::to_string(run.y1) + ")";
      explain(line);
      return;
    }
    if (rank >= 2 && extent(rank - 2) < static_cast<std::uint64_t>(run.m2)) {
      explain(head +
              (extent(rank - 2) == 0 ? "no months"
                                     : "the months 1 to " + std::to_string(extent(rank - 2))) +
              "; the run asks for " + std::to_string(run.m1) + " to " + std::to_string(run.m2));
      return;
    }
    if (extent(rank - 1) < static_cast<std::uint64_t>(kOceanPoints)) {
      explain(head + std::to_string(extent(rank - 1)) + " points; the run reads " +
              std::to_string(kOceanPoints));
      return;
    }
  }
}

// The version of every input the probe read. The conversion opens each name again for every
// field: a file replaced or rewritten meanwhile would put fields of two files in one data file
// without a word.
std::vector<std::pair<std::string, struct stat>> &probed_versions() {
  static std::vector<std::pair<std::string, struct stat>> versions;
  return versions;
}

void check_probed_version(const char *path, const struct stat &now, bool probe) {
  auto &versions = probed_versions();
  auto probed = std::find_if(versions.begin(), versions.end(),
                             [&](const auto &entry) { return entry.first == path; });
  if (probe) {
    if (probed == versions.end())
      versions.emplace_back(path, now);
    else
      probed->second = now;
  } else if (probed != versions.end() && !same_contents_stamp(probed->second, now)) {
    reader_fail(std::string(path) + ": changed while it was read");
  }
}

// One field: the described calls, with the library handed the checked copy. The probe makes
// the same calls for the last chunk only, explains what it can, and places nothing.
int read_field(int month, int year, const char *path, FieldGrid *grid, const RunRange *probe,
               const HostConventions &host) {
  std::unique_ptr<short[]> lat(new (std::nothrow) short[kChunkPoints]);
  std::unique_ptr<short[]> lon(new (std::nothrow) short[kChunkPoints]);
  std::unique_ptr<short[]> value(new (std::nothrow) short[kChunkPoints]);
  if (!lat || !lon || !value)
    fail("get_osma: out of memory.");

  const bool climatology = year == 0;
  const char *field_name = climatology ? "clm" : "anom";
  const std::uint64_t points = kOceanPoints;
  const std::uint64_t year_at = static_cast<std::uint64_t>(year - 45);
  const std::uint64_t month_at = static_cast<std::uint64_t>(month - 1);
  const PlannedRead reads[3] = {
      {"lon", {0}, {points}},
      {"lat", {0}, {points}},
      climatology ? PlannedRead{"clm", {month_at, 0}, {1, points}}
                  : PlannedRead{"anom", {year_at, month_at, 0}, {1, 1, points}},
  };
  MemoryFile &memory = MemoryFile::of_run(path);
  CheckedInput input(
      path, [&](const ClassicHeader &) { return std::vector<PlannedRead>(reads, reads + 3); },
      memory);
  check_probed_version(path, input.version(), probe != nullptr);
  input.close_file();
  if (probe != nullptr) {
    // The library's refusal of the copy would name the memory file: ask it quietly first.
    int quiet_id;
    int status = nc_open(memory.name(), NC_NOWRITE, &quiet_id);
    if (status != NC_NOERR)
      open_failure(path, nc_strerror(status));
    nc_close(quiet_id);
    explain_absent(input, path, reads, *probe);
  }
  int ncid = ncopen(memory.name(), NC_NOWRITE);
  int lon_id = ncvarid(ncid, "lon");
  int lat_id = ncvarid(ncid, "lat");
  int field_id = ncvarid(ncid, field_name);
  require_short_variable(ncid, lon_id, 1, path, "lon");
  require_short_variable(ncid, lat_id, 1, path, "lat");
  require_short_variable(ncid, field_id, climatology ? 2 : 3, path, field_name);

  if (grid != nullptr)
    fill_missing(*grid);
  float scale = read_float_attribute(ncid, field_id, path, field_name, "scale_factor");
  float offset = read_float_attribute(ncid, field_id, path, field_name, "add_offset");
  if (probe != nullptr)
    explain_short(input, path, reads, *probe);

  const long last_chunk = kOceanPoints - kChunkPoints;
  for (long first = probe != nullptr ? last_chunk : 0; first < kOceanPoints;
       first += kChunkPoints) {
    long start[3] = {first, 0, 0};
    long count[3] = {kChunkPoints, 0, 0};
    ncvarget(ncid, lon_id, start, count, lon.get());
    ncvarget(ncid, lat_id, start, count, lat.get());
    if (climatology) {
      long field_start[2] = {month - 1, first};
      long field_count[2] = {1, kChunkPoints};
      ncvarget(ncid, field_id, field_start, field_count, value.get());
    } else {
      long field_start[3] = {year - 45, month - 1, first};
      long field_count[3] = {1, 1, kChunkPoints};
      ncvarget(ncid, field_id, field_start, field_count, value.get());
    }
    if (grid != nullptr) {
      if (host.extended_unpack)
        scatter<true>(*grid, lat.get(), lon.get(), value.get(), scale, offset);
      else
        scatter<false>(*grid, lat.get(), lon.get(), value.get(), scale, offset);
    }
  }

  lat.reset();
  lon.reset();
  value.reset();
  return ncclose(ncid);
}

// -l: what a file holds, after the checks and library calls a conversion of any of its
// fields makes (for the last field of each variable, as the probe does), so that a file the
// reader would refuse is refused here in the same words.

std::uint64_t extent(const ClassicHeader &h, const ClassicVariable &v, std::size_t k) {
  return k == 0 && v.shape[0] == 0 ? h.numrecs : v.shape[k];
}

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
    std::uint64_t months = shaped(clm, 2) ? std::min<std::uint64_t>(extent(h, *clm, 0), 12) : 1;
    if (months > 0)
      reads.push_back({"clm", {months - 1, 0}, {1, points}});
  }
  if (anom != nullptr) {
    std::uint64_t years = shaped(anom, 3) ? extent(h, *anom, 0) : 1;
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
    for (const ClassicTextAttribute &a : v.text_attributes)
      if (a.name == name) {
        shown += (shown.empty() ? "" : ", ") + std::string(name) + " " + shown_name(a.value);
        break;
      }
  return shown;
}

const char *format_name(int version) {
  return version == 1   ? "netCDF classic (CDF-1)"
         : version == 2 ? "netCDF 64-bit offset (CDF-2)"
                        : "netCDF 64-bit data (CDF-5)";
}

} // namespace

void list_osma(const char *path) {
  MemoryFile &memory = MemoryFile::of_run(path);
  CheckedInput input(path, listing_reads, memory);
  input.close_file();
  const ClassicHeader &h = input.header();
  const std::vector<PlannedRead> &reads = input.reads();
  int quiet_id;
  int status = nc_open(memory.name(), NC_NOWRITE, &quiet_id);
  if (status != NC_NOERR)
    open_failure(path, nc_strerror(status));
  nc_close(quiet_id);
  const RunRange run{1, 1, 45, 45}; // the reads stay within what the file holds
  explain_absent(input, path, std::span(reads).first(2), run);
  bool no_field = find_variable(h, "clm") == nullptr && find_variable(h, "anom") == nullptr;
  if (no_field)
    explain(std::string(path) + ": neither \"clm\" nor \"anom\": no compact OSMA file");

  int ncid = ncopen(memory.name(), NC_NOWRITE);
  int lon_id = ncvarid(ncid, "lon");
  int lat_id = ncvarid(ncid, "lat");
  require_short_variable(ncid, lon_id, 1, path, "lon");
  require_short_variable(ncid, lat_id, 1, path, "lat");
  std::string block = std::string(path) + ": " + format_name(h.version) + ", " +
                      std::to_string(extent(h, *find_variable(h, "lon"), 0)) + " points\n";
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
    auto n = [](std::uint64_t k) { return std::to_string(k); };
    std::uint64_t months = extent(h, *v, climatology ? 0 : 1);
    std::string line = std::string("  ") + name + ": ";
    if (!climatology) {
      std::uint64_t years = extent(h, *v, 0);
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
    long start[3] = {0, 0, 0}, count[3] = {1, 1, 1};
    const std::size_t rank = read.start.size();
    for (std::size_t k = 0; k + 1 < rank; ++k)
      start[k] = static_cast<long>(read.start[k]);
    start[rank - 1] = kOceanPoints - kChunkPoints;
    count[rank - 1] = kChunkPoints;
    int id = std::strcmp(read.name, "lon") == 0   ? lon_id
             : std::strcmp(read.name, "lat") == 0 ? lat_id
                                                  : ncvarid(ncid, read.name);
    ncvarget(ncid, id, start, count, chunk.data());
  }
  ncclose(ncid);
  if (!put_text(stdout, block))
    fail(std::string("seaslab: error writing standard output: ") + std::strerror(errno));
}

int get_osma(int month, int year, const char *path, FieldGrid &grid, const HostConventions &host) {
  return read_field(month, year, path, &grid, nullptr, host);
}

void probe_osma(const RunParameters &p, const char *path, const HostConventions &host) {
  if (p.m1 > p.m2 || p.y1 > p.y2)
    return; // the run reads no field of it
  RunRange run{p.m1, p.m2, p.y1, p.y2};
  read_field(p.m2, p.y2, path, nullptr, &run, host);
}
