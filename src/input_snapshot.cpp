// The reader's snapshot of an input: see input_snapshot.h.
#include "input_snapshot.h"

#include "fatal.h"
#include "file_identity.h"
#include "names.h"

#include <fcntl.h>
#include <netcdf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

void open_failure(const char *path, const char *reason) {
  fail("ncopen: filename \"" + std::string(path) + "\": " + reason, 3);
}

bool names_a_url(std::string_view path) {
  if (path.starts_with('['))
    return true;
  std::size_t k = 0;
  if (path.empty() || !ascii_letter(path[0]))
    return false;
  while (k < path.size() && (ascii_letter(path[k]) || ascii_digit(path[k]) || path[k] == '+' ||
                             path[k] == '-' || path[k] == '.'))
    ++k;
  return path.substr(k).starts_with("://");
}

bool same_version(const struct stat &a, const struct stat &b) {
  return same_file(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

const ClassicVariable *find_variable(const ClassicHeader &h, const char *name) {
  for (auto v = h.variables.rbegin(); v != h.variables.rend(); ++v)
    if (v->name == name)
      return &*v;
  return nullptr;
}

// --- The memory file ---

MemoryFile &MemoryFile::of_run(const char *path) {
  static MemoryFile file(path);
  return file;
}

MemoryFile::Copying::Copying() {
  raised_ = getrlimit(RLIMIT_FSIZE, &saved_) == 0 && saved_.rlim_cur != saved_.rlim_max;
  if (raised_) {
    struct rlimit up = {saved_.rlim_max, saved_.rlim_max};
    raised_ = setrlimit(RLIMIT_FSIZE, &up) == 0;
  }
}

MemoryFile::Copying::~Copying() {
  if (raised_ && setrlimit(RLIMIT_FSIZE, &saved_) != 0)
    fail("get_osma: cannot put the file size limit back: " + std::string(std::strerror(errno)));
}

bool MemoryFile::prepare(std::uint64_t size, const std::vector<ByteRange> &next) {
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

// Were the file changed and its times set back, the library would read the bytes that the
// check read before, never unchecked ones.
bool MemoryFile::holds(const ByteRange &range, const struct stat &version) const {
  return source_ && same_version(*source_, version) &&
         std::find(held_.begin(), held_.end(), range) != held_.end();
}

MemoryFile::MemoryFile(const char *path) {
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
  if (fstat(fd_.get(), &own) != 0 || stat(name_.c_str(), &named) != 0 || !same_file(own, named))
    fail("get_osma: /proc is not mounted: the netCDF library can be handed the checked "
         "input only through /proc/self/fd");
}

// --- The checked input ---

CheckedInput::CheckedInput(const char *path, const Plan &plan, MemoryFile &memory,
                           const struct stat *expected)
    : path_(path) {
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
  if (fstat(memory.fd(), &own) == 0 && same_file(own, checked))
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
        refuse("truncated file: " + std::to_string(file_size) + " bytes, variable \"" + read.name +
               "\" needs " + std::to_string(range.end));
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
             std::to_string(memory.size_limit()) + " bytes, which holds for the reader's copy too");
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
  if (fstat(file_.get(), &after) != 0 || !same_version(after, checked))
    refuse("changed while it was read");
  // A version other than the one the caller checked before (the probe's) would mix two
  // files' fields in one output.
  if (expected != nullptr && !same_version(checked, *expected))
    refuse("changed while it was read");
  memory.copied_from(checked);
}

void CheckedInput::refuse(const std::string &why) const {
  fail("get_osma: " + std::string(path_) + ": " + why);
}

// false where the file ends early, but only if `short_ok`: a file that ends before its own
// size unchanged is cut short, not changed (the pseudo-files of /sys and /proc are).
bool CheckedInput::read_at(std::uint64_t offset, std::uint64_t size,
                           std::vector<std::uint8_t> &bytes, bool short_ok) const {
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
      if (fstat(file_.get(), &now) != 0 || !same_version(now, checked_))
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

void CheckedInput::write_at(int fd, std::uint64_t offset, const std::uint8_t *data,
                            std::uint64_t size) const {
  for (std::uint64_t done = 0; done < size;) {
    ssize_t put = pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      copy_failure();
    done += static_cast<std::uint64_t>(put);
  }
}

void CheckedInput::copy_failure() const {
  if (errno == ENOMEM || errno == ENOSPC)
    fail("get_osma: out of memory.");
  refuse("cannot be copied into memory: " + std::string(std::strerror(errno)));
}

// The library opens a file as HDF5 where the signature stands at 0, 512, 1024, 2048, ...
void CheckedInput::refuse_hdf5(std::uint64_t file_size) const {
  std::uint8_t signature[8];
  for (std::uint64_t offset : hdf5_signature_offsets(file_size))
    if (pread(file_.get(), signature, 8, static_cast<off_t>(offset)) == 8 &&
        has_hdf5_signature(signature))
      refuse("not a classic netCDF file (nccopy -k classic converts it)");
}
