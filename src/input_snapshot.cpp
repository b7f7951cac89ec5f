// The reader's snapshot of an input: see input_snapshot.h.
#include "input_snapshot.h"

#include "fatal.h"
#include "file_identity.h"
#include "names.h"

#include <fcntl.h>
#include <netcdf.h>
#include <netcdf_mem.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>

void open_failure(const char *path, const char *reason) { library_open_fatal(path, reason); }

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

// --- The memory image ---

namespace {

// The name the library is given with the image: it is no file's, and the library opens
// nothing by it.
constexpr const char *kImageName = "seaslab-checked-input";

// The library reads a header in windows of up to 4 KB from where it stands, and the last
// may reach past the header's end: a file gives zeros there, the image must hold them.
constexpr std::uint64_t kHeaderWindow = 4096;

// The most bytes of records read at once where a read takes a slice of each.
constexpr std::uint64_t kBlock = std::uint64_t{1} << 20;

} // namespace

MemoryImage &MemoryImage::of_run(const char *path) {
  static MemoryImage image = [path] {
    // The library would read .ncrc, .daprc and .dodsrc in the working directory and home,
    // and .aws/credentials and .aws/config under the directory this names (home, or /tmp
    // without one); under /dev/null there can be none (a FIFO there would block it for ever).
    setenv("NCRCENV_IGNORE", "1", 1);
    setenv("NC_TEST_AWS_DIR", "/dev/null", 1);
    // What its first open would start (curl, HDF5), started before any image takes room.
    if (int status = nc_initialize(); status != NC_NOERR)
      open_failure(path, nc_strerror(status));
    return MemoryImage();
  }();
  return image;
}

// Linux's anonymous memory grows in place or moves without a copy (mremap), and gives its
// pages back with zeros in them (MADV_DONTNEED). Elsewhere the C library's zeroed blocks
// (calloc) stand in: a larger image is a new block the old one is copied into, and pages
// given back are zeroed in place, so they stay resident.
MemoryImage::~MemoryImage() {
#if SEASLAB_HAVE_MREMAP
  if (memory_ != nullptr)
    munmap(memory_, static_cast<std::size_t>(capacity_));
#else
  std::free(memory_);
#endif
}

bool MemoryImage::reserve(std::uint64_t size) {
  if (size <= capacity_)
    return true;
  // More than a 32-bit host can address.
  if (size > SIZE_MAX / 2)
    return false;
#if SEASLAB_HAVE_MREMAP
  void *made = memory_ == nullptr ? mmap(nullptr, static_cast<std::size_t>(size),
                                         PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                  : mremap(memory_, static_cast<std::size_t>(capacity_),
                                           static_cast<std::size_t>(size), MREMAP_MAYMOVE);
  if (made == MAP_FAILED)
    return false;
#else
  void *made = std::calloc(static_cast<std::size_t>(size), 1);
  if (made == nullptr)
    return false;
  if (memory_ != nullptr)
    std::memcpy(made, memory_, static_cast<std::size_t>(capacity_));
  std::free(memory_);
#endif
  memory_ = static_cast<std::uint8_t *>(made);
  capacity_ = size;
  return true;
}

namespace {

// Zeros in the whole pages [first, last) of the image.
void give_back(std::uint8_t *first, std::uint8_t *last) {
#if SEASLAB_HAVE_MREMAP
  if (madvise(first, static_cast<std::size_t>(last - first), MADV_DONTNEED) == 0)
    return;
#endif
  std::memset(first, 0, static_cast<std::size_t>(last - first));
}

} // namespace

void MemoryImage::dirtied(const ByteRange &range) {
  if (std::find(held_.begin(), held_.end(), range) == held_.end())
    held_.push_back(range);
}

bool MemoryImage::prepare(std::uint64_t size, const std::vector<ByteRange> &next,
                          std::uint64_t header_end) {
  if (!reserve(size))
    return false;
  // A range the next image holds at the same place keeps its pages. Of the others, whole
  // pages go back to the kernel, which gives zeros there when they are touched again: the
  // resident memory is then that of one field's reads, however many fields the run takes.
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  for (ByteRange old : held_) {
    old.begin = std::max(old.begin, header_end);
    if (old.begin >= old.end || std::find(next.begin(), next.end(), old) != next.end())
      continue;
    std::uint64_t first = (old.begin + page - 1) / page * page, last = old.end / page * page;
    if (first >= last) {
      std::memset(memory_ + old.begin, 0, static_cast<std::size_t>(old.end - old.begin));
      continue;
    }
    std::memset(memory_ + old.begin, 0, static_cast<std::size_t>(first - old.begin));
    std::memset(memory_ + last, 0, static_cast<std::size_t>(old.end - last));
    give_back(memory_ + first, memory_ + last);
  }
  held_ = next;
  size_ = size;
  return true;
}

// --- The checked input ---

CheckedInput::CheckedInput(const char *path, const Plan &plan, MemoryImage &image,
                           const struct stat *expected)
    : path_(path), image_(image) {
  if (names_a_url(path))
    refuse("not a local file (the netCDF library would read the name as a URL)");
  file_.reset(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat checked;
  if (!file_ || fstat(file_.get(), &checked) != 0)
    open_failure(path, std::strerror(errno));
  if (!S_ISREG(checked.st_mode))
    refuse("not a regular file");
  const std::uint64_t file_size = static_cast<std::uint64_t>(checked.st_size);
  // The header is read where the image's header goes, and made that header in place: the
  // copy holds no other copy of it, however large it is.
  std::span<std::uint8_t> bytes;
  ParsedHeader parsed;
  checked_ = checked;
  for (std::uint64_t want = 8192;; want *= 8) {
    const std::uint64_t size = std::min({want, file_size, kMaxClassicHeaderBytes});
    if (!image_.reserve(size))
      reader_fatal("out of memory.");
    image_.dirtied({0, size});
    // A file of /sys says 4096 bytes and holds fewer: the bytes there are are the file.
    std::uint64_t got = read_into(0, size, image_.at(0), true);
    bytes = std::span(image_.at(0), static_cast<std::size_t>(got));
    if (!has_classic_magic(bytes)) {
      refuse_hdf5(file_size);
      open_failure(path, nc_strerror(NC_ENOTNC));
    }
    parsed = parse_classic_header(bytes);
    if (parsed.status == HeaderStatus::complete)
      break;
    if (!parsed.limit.empty())
      refuse(parsed.limit);
    if (parsed.status == HeaderStatus::corrupt || got == file_size || got < size ||
        want >= kMaxClassicHeaderBytes)
      refuse("corrupt or truncated netCDF header");
  }
  header_ = std::move(parsed.header);
  reads_ = plan(header_);

  // Each read takes the variable the library's look-up finds; where it fits, its bytes in
  // the file go to their place in the image.
  // `records` slices, the first at `from` in the file and `to` in the image, each next one a
  // record further on in each.
  struct Copy {
    ByteRange from, to;
    std::uint64_t records = 1, from_step = 0, to_step = 0;
  };
  std::vector<bool> kept(header_.variables.size());
  std::vector<std::pair<std::size_t, const PlannedRead *>> taken;
  for (const PlannedRead &read : reads_)
    if (const ClassicVariable *v = find_variable(header_, read.name)) {
      std::size_t k = static_cast<std::size_t>(v - header_.variables.data());
      kept[k] = true;
      taken.emplace_back(k, &read);
    }
  const std::uint64_t image_header =
      compact_classic_header(bytes.first(static_cast<std::size_t>(header_.size)), header_, kept);
  ParsedHeader layout = parse_classic_header(bytes.first(static_cast<std::size_t>(image_header)));
  if (layout.status != HeaderStatus::complete)
    refuse("corrupt or truncated netCDF header"); // not reached: the file's own passed
  std::vector<Copy> copies;
  std::vector<ByteRange> held = {{0, image_header}};
  std::uint64_t image_size = image_header + kHeaderWindow;
  for (auto [k, read] : taken) {
    auto from = classic_read_range(header_, k, NC_SHORT, read->start, read->count);
    if (!from)
      continue; // another type or rank, or a read past the shape: the library refuses it
    if (from->end > file_size)
      refuse("truncated file: " + std::to_string(file_size) + " bytes, variable \"" + read->name +
             "\" needs " + std::to_string(from->end));
    auto to = classic_read_range(layout.header, k, NC_SHORT, read->start, read->count);
    if (!to)
      refuse("corrupt or truncated netCDF header"); // not reached: the same shape and type
    // A read over several records is one slice per record, and the image's records are
    // laid out otherwise than the file's: shorter where a variable stands in by one byte,
    // and without the gaps a header may leave between record variables. Each slice goes to
    // its own place; one copy of the whole span would put other variables' bytes, or
    // another record's, where the library reads this one's.
    const ClassicVariable &v = header_.variables[k];
    const bool records = is_record(v) && read->count[0] > 1;
    if (!records) {
      copies.push_back({*from, *to});
    } else {
      std::vector<std::uint64_t> start = read->start, count = read->count;
      count[0] = 1;
      auto first_from = classic_read_range(header_, k, NC_SHORT, start, count);
      auto first_to = classic_read_range(layout.header, k, NC_SHORT, start, count);
      start[0] += 1;
      auto next_from = classic_read_range(header_, k, NC_SHORT, start, count);
      auto next_to = classic_read_range(layout.header, k, NC_SHORT, start, count);
      if (!first_from || !first_to || !next_from || !next_to ||
          first_to->end - first_to->begin != first_from->end - first_from->begin)
        refuse("corrupt or truncated netCDF header"); // not reached: the same shape and type
      const std::uint64_t slice = first_from->end - first_from->begin;
      const std::uint64_t from_step = next_from->begin - first_from->begin;
      const std::uint64_t to_step = next_to->begin - first_to->begin;
      if (from_step == slice && to_step == slice) // a lone record variable: its records abut
        copies.push_back({*from, *to});
      else
        copies.push_back({*first_from, *first_to, read->count[0], from_step, to_step});
    }
    // The image holds zeros between the slices: the whole span counts as held.
    held.push_back(*to);
    image_size = std::max(image_size, to->end);
  }
  if (!image_.prepare(image_size, held, image_header))
    reader_fatal("out of memory.");
  for (const Copy &copy : copies)
    copy_slices(copy.from, copy.to.begin, copy.records, copy.from_step, copy.to_step);
  // What was copied is one version of the file only if nobody wrote to it meanwhile.
  struct stat after;
  if (fstat(file_.get(), &after) != 0 || !same_version(after, checked))
    refuse("changed while it was read");
  // A version other than the one the caller checked before (the probe's) would mix two
  // files' fields in one output.
  if (expected != nullptr && !same_version(checked, *expected))
    refuse("changed while it was read");
  file_.reset();
}

int CheckedInput::open_in_library() const {
  int ncid = -1;
  int status = nc_open_mem(kImageName, NC_NOWRITE, static_cast<std::size_t>(image_.size()),
                           const_cast<std::uint8_t *>(image_.data()), &ncid);
  if (status != NC_NOERR)
    open_failure(path_, nc_strerror(status));
  return ncid;
}

void CheckedInput::refuse(const std::string &why) const {
  reader_fatal(std::string(path_) + ": " + why);
}

// The bytes read, fewer than `size` where the file ends early, but only if `short_ok`: a
// file that ends before its own size unchanged is cut short, not changed (the pseudo-files
// of /sys and /proc are).
std::uint64_t CheckedInput::read_into(std::uint64_t offset, std::uint64_t size, std::uint8_t *into,
                                      bool short_ok) const {
  for (std::uint64_t done = 0; done < size;) {
    ssize_t got = pread(file_.get(), into + done, static_cast<std::size_t>(size - done),
                        static_cast<off_t>(offset + done));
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
      return done;
    }
    done += static_cast<std::uint64_t>(got);
  }
  return size;
}

// Slices a record apart are read a block of records at a time and placed from there: one
// read a slice would cost a system call for each of tens of thousands of records.
void CheckedInput::copy_slices(const ByteRange &from, std::uint64_t to, std::uint64_t records,
                               std::uint64_t from_step, std::uint64_t to_step) const {
  const std::uint64_t slice = from.end - from.begin;
  if (records == 1 || from_step > kBlock) {
    for (std::uint64_t r = 0; r < records; ++r)
      read_into(from.begin + r * from_step, slice, image_.at(to + r * to_step), false);
    return;
  }
  const std::uint64_t per_block = std::min(records, kBlock / from_step);
  std::unique_ptr<std::uint8_t[]> block(new (
      std::nothrow) std::uint8_t[static_cast<std::size_t>((per_block - 1) * from_step + slice)]);
  if (!block)
    reader_fatal("out of memory.");
  for (std::uint64_t r = 0; r < records; r += per_block) {
    const std::uint64_t n = std::min(per_block, records - r);
    read_into(from.begin + r * from_step, (n - 1) * from_step + slice, block.get(), false);
    for (std::uint64_t j = 0; j < n; ++j)
      std::memcpy(image_.at(to + (r + j) * to_step), block.get() + j * from_step,
                  static_cast<std::size_t>(slice));
  }
}

// The library opens a file as HDF5 where the signature stands at 0, 512, 1024, 2048, ...
void CheckedInput::refuse_hdf5(std::uint64_t file_size) const {
  std::uint8_t signature[8];
  for (std::uint64_t offset : hdf5_signature_offsets(file_size))
    if (pread(file_.get(), signature, 8, static_cast<off_t>(offset)) == 8 &&
        has_hdf5_signature(signature))
      refuse("not a classic netCDF file (nccopy -k classic converts it)");
}
