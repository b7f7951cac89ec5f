// The reader's snapshot of an input: every byte the netCDF library will use of a user's file
// is read here, checked and copied into the run's memory image, which is all the library
// ever reads: it is handed that memory, never a name, so nobody else can change what it
// reads between the check and the reads, and no /proc is needed.
//
// What the snapshot holds to:
// - only a regular file: devices, directories and FIFOs are refused (opened without
//   blocking, so a FIFO cannot stall us either);
// - no name the library would read as a URL, and no netCDF-4 (HDF5) file: the library would
//   follow HDF5's external storage to other files, FIFOs and devices, and a corrupt one can
//   make it loop forever;
// - a classic header that is well formed and within the format's limits: the library
//   trusts its counts;
// - the bytes of every planned read inside the file: past the end of a cut file the library
//   reads zeros without a word. Only those: a file cut after them is read as it is;
// - one version of the file: a change seen while it is read, or since the version a caller
//   expects, is "changed while it was read".
// The image is the file compacted (compact_classic_header): the dimensions, the record
// count and the variables the reads take as the file has them, each of the others standing
// in as one byte, and only the data of the field's reads. The library finds, checks and
// reads there what it would find in the file, and its address space is the image's.
#pragma once

#include "classic_check.h"
#include "unique_fd.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A failure to open, in the library's own words and status (3): the library is never handed
// the user's name, so what it would have reported is reported here, naming that file.
[[noreturn]] void open_failure(const char *path, const char *reason);

// Whether netCDF-C would read the name as a URL ("[" or "scheme://": NCZarr, DAP2) and follow
// it to a store, a server or a FIFO inside one.
bool names_a_url(std::string_view path);

// The run's image in memory of the bytes the library reads, one buffer for every field:
// anonymous memory that grows to the largest image and is reused, so that the pages of what
// every field reads at the same place ("lon", "lat", the header) are not given afresh.
class MemoryImage {
public:
  // Made on first use; the library is started first, with the room the start-up check left
  // it, so that no image takes that room. `path` is the input that needs it.
  static MemoryImage &of_run(const char *path);
  ~MemoryImage();
  MemoryImage(const MemoryImage &) = delete;
  MemoryImage &operator=(const MemoryImage &) = delete;

  // At least `size` bytes, what they hold kept; false where the memory cannot be had.
  bool reserve(std::uint64_t size);
  // Bytes other than zeros were written there, outside what prepare() was told.
  void dirtied(const ByteRange &range);
  // Readies the image for `size` bytes that hold nothing but `next` (zeros elsewhere), the
  // first `header_end` of them already written: clears what the image held past those and
  // this one does not rewrite, growing the memory where it is too small. false where the
  // memory cannot be had.
  bool prepare(std::uint64_t size, const std::vector<ByteRange> &next, std::uint64_t header_end);
  std::uint8_t *at(std::uint64_t offset) { return memory_ + offset; }
  const std::uint8_t *data() const { return memory_; }
  std::uint64_t size() const { return size_; }

private:
  MemoryImage() = default;

  std::uint8_t *memory_ = nullptr;
  std::uint64_t capacity_ = 0, size_ = 0;
  std::vector<ByteRange> held_; // what the image holds besides zeros
};

// One of the reader's reads: a variable, and the start and count of its hyperslab.
struct PlannedRead {
  const char *name;
  std::vector<std::uint64_t> start, count;
};

// An input checked and copied into the run's memory image; its refusals end the run with
// "get_osma: PATH: WHY" (status 1) or the library's own words for a failure to open.
class CheckedInput {
public:
  // The reads may depend on the header: `plan` is given it once it is checked, before any
  // of the data is read.
  using Plan = std::function<std::vector<PlannedRead>(const ClassicHeader &)>;
  // `expected`, where given, is the only version of the file that may be copied.
  CheckedInput(const char *path, const Plan &plan, MemoryImage &image,
               const struct stat *expected = nullptr);

  const ClassicHeader &header() const { return header_; }
  const std::vector<PlannedRead> &reads() const { return reads_; }
  // The version of the file that was copied.
  const struct stat &version() const { return checked_; }

  // Opens the image in the library, read-only, and returns its id; a failure is reported
  // in the library's words for the user's file, status 3 (open_failure).
  int open_in_library() const;

private:
  [[noreturn]] void refuse(const std::string &why) const;
  std::uint64_t read_into(std::uint64_t offset, std::uint64_t size, std::uint8_t *into,
                          bool short_ok) const;
  void refuse_hdf5(std::uint64_t file_size) const;
  void copy_slices(const ByteRange &from, std::uint64_t to, std::uint64_t records,
                   std::uint64_t from_step, std::uint64_t to_step) const;

  const char *path_;
  MemoryImage &image_;
  UniqueFd file_;
  struct stat checked_ {};
  ClassicHeader header_;
  std::vector<PlannedRead> reads_;
};
