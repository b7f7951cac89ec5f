// Runs the built program in a scratch directory and reads what it left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace harness {

struct Result {
  int status = -1; // exit status, or 128 + signal number
  int signal = 0;  // the signal that ended the run; 0 where it exited
  std::string out; // standard output
  std::string err; // standard error
};

// A fresh directory under TMPDIR, removed with everything in it.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// A copy of a program in a fresh directory that every user may search, under /tmp, removed
// with it: a run as another user (setpriv) cannot count on reaching the build tree, which
// lies under a directory others may not search where the checkout does (/root, mktemp -d).
class ReachableCopy {
public:
  explicit ReachableCopy(const std::string &exe);
  ~ReachableCopy();
  ReachableCopy(const ReachableCopy &) = delete;
  ReachableCopy &operator=(const ReachableCopy &) = delete;
  const std::string &path() const { return path_; }

private:
  std::string directory_, path_;
};

// Runs exe with args (argv[0] = exe) in directory cwd, stdin from /dev/null, with the
// descriptors in `closed` closed and the signals in `ignored` ignored, as a caller may
// leave them.
Result run(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd,
           const std::vector<int> &closed = {}, const std::vector<int> &ignored = {});
// What a caller may leave a run beyond that: a stdout of its own, signals at their default
// action whatever the test's are, a limit on the size of the files it writes.
struct Setup {
  std::vector<int> closed, ignored, defaulted;
  int out_fd = -1; // the run's stdout in place of the capture (Result::out stays empty)
  long long file_size_max = -1; // RLIMIT_FSIZE in bytes; -1 keeps the test's own
};
Result run_set_up(const std::string &exe, const std::vector<std::string> &args,
                  const std::string &cwd, const Setup &setup);
// A run started in the background, stdout to /dev/null, stderr kept; the signals in
// `ignored` ignored as nohup ignores SIGHUP.
struct Started {
  int pid = -1;
  std::string capture; // a directory of its own, removed by finish()
};
Started start(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd,
              const std::vector<int> &ignored = {});
// Waits until `ready` holds; false when the run ended first.
bool wait_until(const Started &run, const std::function<bool()> &ready);
// Waits until an entry of dir begins with prefix; false when the run ended first.
bool wait_for_entry(const Started &run, const std::string &dir, const std::string &prefix);
// Whether process pid holds a file open that has no name yet (O_TMPFILE) in dir.
bool holds_unnamed_file(int pid, const std::string &dir);
// Waits for the run's end: its status (128 + signal) and stderr.
Result finish(Started &run);
// Whether exe starts through an emulator here; the emulator then shares the program's
// process, and what the kernel sees of it (limits, signals, /proc) is partly QEMU's.
bool emulated(const std::string &exe);
// Why a run of exe under an address-space limit (ulimit -v) tells nothing here, or empty:
// AddressSanitizer reserves more than such a limit leaves, and under QEMU the limit holds the
// emulator's address space, not the emulated program's.
std::string address_space_untestable(const std::string &exe);
// err from its first line that begins with `prefix` (the program's own, "seaslab: "): what
// comes before is printed by the libraries' start-up before the program's main (GnuTLS's,
// under a tight address-space limit), whatever it says. err whole where no line begins so.
std::string from_first_line_of(const std::string &err, const std::string &prefix);
// Why a test of what the program does with the room an address-space limit leaves it skips
// in a build that reads no /proc/self/statm.
inline constexpr const char *kWithoutMappedBytes =
    "needs /proc/self/statm, which this build does not read: it cannot tell the address "
    "space it maps, and takes the limit alone as its measure";
// Why a test of the DOS host's CR LF text streams, or of seaslab-dos, skips in a build whose
// C library makes no such stream.
inline constexpr const char *kWithoutDosHost =
    "needs the DOS host's CR LF streams, which this build cannot make (no fopencookie or "
    "funopen): seaslab-dos is not built";
// The lowest address-space limit (ulimit -v), to 64 KiB, at which a run loads: run(kib) gives
// its status, 127 where the loader could not map the program and its libraries. 0 where it
// does not load even at 1 GiB.
long lowest_loading_limit_kib(const std::function<Result(long kib)> &run);
// exe run in cwd with `args` (shell words) under an address-space limit (ulimit -v) of kib KiB.
Result run_under_address_space_kib(const std::string &exe, long kib, const std::string &args,
                                   const std::string &cwd);
// exe as a shell command word: with the emulator in front where the program needs one.
std::string shell_command(const std::string &exe);
// The same as words, for exec: the emulator first where the program needs one.
std::vector<std::string> program_command(const std::string &exe);
// The descriptor ctl (relative to cwd, or absolute) as GrADS and CDO of the build machine
// should open it. Where the tests run under an emulator on a big-endian target, the data
// file is big-endian and those tools little-endian: they get a copy beside it that adds
// "OPTIONS big_endian", as a GrADS user on x86 does with a pair from a big-endian host.
// Elsewhere ctl itself.
std::string descriptor_for_tools(const std::string &cwd, const std::string &ctl);
// Whole content of a file; empty when it does not exist.
std::string read_file(const std::string &path);
bool exists(const std::string &path);
// The file read as host-order 32-bit floats.
std::vector<float> read_floats(const std::string &path);
// The file read as little-endian 32-bit floats, on any host.
std::vector<float> read_little_endian_floats(const std::string &path);
// Full path of a program on PATH, or empty.
std::string on_path(const std::string &name);
// Names of the entries of a directory, sorted.
std::vector<std::string> list_dir(const std::string &path);
// What write(fd) leaves in a scratch file; write owns the descriptor and closes it.
std::string written(const std::function<void(int fd)> &write);

} // namespace harness
