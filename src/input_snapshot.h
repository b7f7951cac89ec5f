// The reader's snapshot of an input: every byte the netCDF library will use of a user's file
// is read here, checked and copied into a private memory file of the run, which is the one
// file the library ever opens. Nobody else can change it between the check and the reads.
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
// The memory file has the input's size and is sparse elsewhere, so the library sees the
// header, the size and the record count it would have seen.
#pragma once

#include "classic_check.h"
#include "unique_fd.h"

#include <sys/resource.h>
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

// Whether two looks at a file saw one version of its contents: the same file, size,
// modification and change time. The change time counts since cp -p, touch -r, rsync -t and
// tar put the modification time back after a rewrite, and no unprivileged call sets it.
bool same_version(const struct stat &a, const struct stat &b);

// The private memory file, made once per run and rewritten for every field with the bytes
// the check read, at their own offsets.
class MemoryFile {
public:
  // Made on first use, before the library's first call; `path` is the input that needs it.
  static MemoryFile &of_run(const char *path);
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
    Copying();
    ~Copying();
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
  bool prepare(std::uint64_t size, const std::vector<ByteRange> &next);

  // Whether the range holds the bytes of this very version of a file since an earlier
  // field: "lon" and "lat" are the same bytes for every field of a file, and are not copied
  // again. Asked before prepare().
  bool holds(const ByteRange &range, const struct stat &version) const;
  // All of prepare()'s ranges now hold the bytes of this version.
  void copied_from(const struct stat &version) { source_ = version; }

private:
  explicit MemoryFile(const char *path);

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

// An input checked and copied into the run's memory file; its refusals end the run with
// "get_osma: PATH: WHY" (status 1) or the library's own words for a failure to open.
class CheckedInput {
public:
  // The reads may depend on the header: `plan` is given it once it is checked.
  using Plan = std::function<std::vector<PlannedRead>(const ClassicHeader &)>;
  // `expected`, where given, is the only version of the file that may be copied.
  CheckedInput(const char *path, const Plan &plan, MemoryFile &memory,
               const struct stat *expected = nullptr);

  const ClassicHeader &header() const { return header_; }
  const std::vector<PlannedRead> &reads() const { return reads_; }
  // The version of the file that was copied.
  const struct stat &version() const { return checked_; }

  // Right before the library opens the copy: the descriptor freed here is the one its open
  // takes, so that open cannot fail for want of one (it would name /proc/self/fd/N).
  void close_file() { file_.reset(); }

private:
  [[noreturn]] void refuse(const std::string &why) const;
  bool read_at(std::uint64_t offset, std::uint64_t size, std::vector<std::uint8_t> &bytes,
               bool short_ok = false) const;
  void write_at(int fd, std::uint64_t offset, const std::uint8_t *data, std::uint64_t size) const;
  [[noreturn]] void copy_failure() const;
  void refuse_hdf5(std::uint64_t file_size) const;

  const char *path_;
  UniqueFd file_;
  struct stat checked_ {};
  ClassicHeader header_;
  std::vector<PlannedRead> reads_;
};

// The variable the library's look-up finds by name: of several of one name, the last (its
// name table keeps the last one entered); nullptr where there is none.
const ClassicVariable *find_variable(const ClassicHeader &h, const char *name);
