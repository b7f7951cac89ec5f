/*
 * Starts programs in child processes for the tests and hands back their exit status and captured
 * output. A blocking run forks, redirects the standard descriptors, execs, reaps the child and
 * reads the capture files before their directory goes. A background run is split: start() forks
 * and returns a pid with a capture directory, the wait functions poll while the child lives, and
 * finish() reaps it and removes the directory. Where the build names an emulator, the ELF header
 * of the program decides whether the emulator goes in front of the command. The remaining helpers
 * read files, search for address-space limits and prepare descriptors for outside tools.
 */
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace harness {

// An empty TMPDIR counts as unset. The pattern is copied into a NUL-terminated buffer because
// mkdtemp replaces the X's in place, and that buffer then holds the real name.
TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/seaslab-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ReachableCopy::ReachableCopy(const std::string &exe) {
  // Not TMPDIR: it may lie under a directory others may not search, as the checkout may.
  char pattern[] = "/tmp/seaslab-copy-XXXXXX";
  // mkdtemp makes the directory with mode 0700, so other users can search it only after the chmod.
  if (mkdtemp(pattern) == nullptr || chmod(pattern, 0755) != 0)
    throw std::runtime_error("cannot make a directory for a copy of " + exe);
  directory_ = pattern;
  path_ = directory_ + "/" + std::filesystem::path(exe).filename().string();
  std::error_code ec;
  if (!std::filesystem::copy_file(exe, path_, ec) || chmod(path_.c_str(), 0755) != 0) {
    // A constructor that throws gets no destructor call, so the directory made above has to be
    // removed here.
    std::filesystem::remove_all(directory_, ec);
    throw std::runtime_error("cannot copy " + exe + " to " + path_);
  }
}

ReachableCopy::~ReachableCopy() {
  std::error_code ec;
  std::filesystem::remove_all(directory_, ec);
}

#ifdef SEASLAB_EMULATOR
namespace {

// The ELF machine this test program was built for; 0 where the table does not know it.
constexpr unsigned kOwnMachine =
#if defined(__powerpc__) && !defined(__powerpc64__)
    20; // EM_PPC
#elif defined(__s390x__)
    22; // EM_S390
#elif defined(__x86_64__)
    62; // EM_X86_64
#elif defined(__aarch64__)
    183; // EM_AARCH64
#else
    0;
#endif

// Whether exe is a program of this processor, which the kernel here can start only through
// the emulator the build names (there is no binfmt_misc hand-over): our own programs are,
// GrADS, CDO and the shell are not.
bool needs_emulator(const std::string &exe) {
  constexpr unsigned char kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
  unsigned char header[20] = {};
  std::ifstream in(exe, std::ios::binary);
  // Scripts and files shorter than 20 bytes stop here and count as programs that need no emulator.
  if (!in.read(reinterpret_cast<char *>(header), sizeof header) ||
      std::memcmp(header, kElfMagic, sizeof kElfMagic) != 0)
    return false;
  bool big_endian = header[5] == 2; // EI_DATA
  // The machine number is the two bytes at offset 18, in the file's own byte order: 3E 00 in a
  // little-endian file gives 62, 00 16 in a big-endian one gives 22.
  unsigned machine = big_endian ? header[18] << 8 | header[19] : header[19] << 8 | header[18];
  return machine == kOwnMachine;
}

} // namespace
#endif

Result run(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd,
           const std::vector<int> &closed, const std::vector<int> &ignored) {
  Setup setup;
  setup.closed = closed;
  setup.ignored = ignored;
  return run_set_up(exe, args, cwd, setup);
}

namespace {

Result ended(int wstatus) {
  Result r;
  // Exit code 3 gives status 3 and signal 0; death by signal 9 gives status 137 and signal 9. A
  // program that itself exits with 137 has the same status but signal 0, which tells the two
  // apart.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  return r;
}

} // namespace

Result run_set_up(const std::string &exe, const std::vector<std::string> &args,
                  const std::string &cwd, const Setup &setup) {
  // Lives until the function returns, so both files are read into the result before the directory
  // is removed.
  TempDir capture;
  std::string out_path = capture / "out", err_path = capture / "err";
  // Everything the child needs is made before fork: a test may run threads beside the runs,
  // and after fork only async-signal-safe calls are sound.
  std::vector<char *> argv;
#ifdef SEASLAB_EMULATOR
  // A named local, since argv keeps a pointer into it up to execv.
  std::string emulator = SEASLAB_EMULATOR;
  if (needs_emulator(exe))
    argv.push_back(emulator.data());
#endif
  argv.push_back(const_cast<char *>(exe.c_str()));
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    // The capture files are opened before chdir, so a relative TMPDIR still resolves against the
    // test's own directory. A relative exe, by contrast, is looked up by execv from cwd.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0)
      _exit(126);
    dup2(in, 0);
    // The capture file is created even when out_fd replaces it, which is why Result::out then
    // reads as empty. The dup2 has to come before the descriptors from 3 up are closed, as out_fd
    // is normally among them.
    dup2(setup.out_fd >= 0 ? setup.out_fd : out, 1);
    dup2(err, 2);
    // The program gets 0, 1 and 2 only: ulimit -n counts whatever else the test holds.
    if (close_range(3, ~0u, 0) != 0)
      for (int fd = 3; fd < 1024; ++fd)
        close(fd);
    // Comes after the redirections, so that 0, 1 or 2 can be listed here and stay closed in the
    // program.
    for (int fd : setup.closed)
      close(fd);
    // Ignored signals stay ignored across exec. A signal in both lists ends up at its default
    // action, because `defaulted` is applied second.
    for (int s : setup.ignored)
      signal(s, SIG_IGN);
    for (int s : setup.defaulted)
      signal(s, SIG_DFL);
    if (setup.file_size_max >= 0) {
      // Soft and hard limit are both set, so an unprivileged program cannot raise its limit again.
      struct rlimit limit = {static_cast<rlim_t>(setup.file_size_max),
                             static_cast<rlim_t>(setup.file_size_max)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        _exit(126);
    }
    execv(argv[0], argv.data());
    // 127 reports a failed exec, 126 a failed preparation above. _exit leaves the stdio buffers
    // inherited from the test unflushed, so their content is not written twice.
    _exit(127);
  }
  int wstatus = 0;
  // A signal handled in the test can interrupt the wait; only other errors are failures.
  while (waitpid(pid, &wstatus, 0) < 0)
    if (errno != EINTR)
      throw std::runtime_error(std::string("waitpid failed: ") + std::strerror(errno));
  Result r = ended(wstatus);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

Started start(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd,
              const std::vector<int> &ignored) {
  Started run;
  {
    // The temporary directory is gone at the end of this block. The lasting one takes its unique
    // name plus ".run", so no destructor removes it while the program still runs.
    TempDir capture; // its name, kept until finish()
    run.capture = capture.path() + ".run";
  }
  if (mkdir(run.capture.c_str(), 0700) != 0)
    throw std::runtime_error("mkdir failed");
  std::string err_path = run.capture + "/err";
  // Owns the strings argv points into, so it has to outlive the fork.
  std::vector<std::string> command = program_command(exe);
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &word : command)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Opened for reading and writing because the one descriptor serves as both stdin and stdout.
    int null = open("/dev/null", O_RDWR);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null < 0 || err < 0 || chdir(cwd.c_str()) != 0)
      _exit(126);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    if (close_range(3, ~0u, 0) != 0)
      for (int fd = 3; fd < 1024; ++fd)
        close(fd);
    for (int s : ignored)
      signal(s, SIG_IGN);
    execv(argv[0], argv.data());
    _exit(127);
  }
  run.pid = pid;
  return run;
}

bool wait_for_entry(const Started &run, const std::string &dir, const std::string &prefix) {
  return wait_until(run, [&] {
    for (const std::string &name : list_dir(dir))
      if (name.rfind(prefix, 0) == 0)
        return true;
    return false;
  });
}

// Linux shows such a file in /proc as a link like "/tmp/a/#77 (deleted)", so for dir "/tmp/a" both
// the start and the end of the target are compared. dir has to be spelled as the kernel reports
// it: absolute and without symbolic links.
bool holds_unnamed_file(int pid, const std::string &dir) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const std::string start = dir + "/#", end = " (deleted)";
  for (const std::string &fd : list_dir(fds)) {
    char target[4096];
    ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
    // A descriptor may be closed between the listing and this call; it is skipped.
    if (n <= 0)
      continue;
    // readlink adds no terminating NUL, so the length has to come from n.
    std::string name(target, static_cast<size_t>(n));
    if (name.rfind(start, 0) == 0 && name.size() > end.size() &&
        name.compare(name.size() - end.size(), end.size(), end) == 0)
      return true;
  }
  return false;
}

// Polls about every millisecond. The condition is tested before the child's state, so a run that
// has already ended still gives true if it left the condition fulfilled.
bool wait_until(const Started &run, const std::function<bool()> &ready) {
  for (;;) {
    if (ready())
      return true;
    // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended; si_pid then stays
    // 0 and the loop goes on. WNOWAIT leaves the child to be reaped later.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == run.pid)
      return false; // ended, still to be reaped by finish()
    usleep(1000);
  }
}

// Call it once per started run: it reaps the pid and deletes the capture directory. Result::out
// stays empty, as stdout went to /dev/null.
Result finish(Started &run) {
  int wstatus = 0;
  while (waitpid(run.pid, &wstatus, 0) < 0)
    if (errno != EINTR)
      throw std::runtime_error(std::string("waitpid failed: ") + std::strerror(errno));
  Result r = ended(wstatus);
  r.err = read_file(run.capture + "/err");
  std::filesystem::remove_all(run.capture);
  return r;
}

long lowest_loading_limit_kib(const std::function<Result(long kib)> &run) {
  // Bisects between 16 MiB and 1 GiB, in KiB. `high` is a limit at which a run has loaded; `low`
  // starts as an assumption and is not tried itself. The first midpoint is 532480, and 14 halvings
  // shrink the gap from 1032192 to 63. Any status but 127 counts as loaded, even a failure of the
  // program.
  long low = 1 << 14, high = 1 << 20;
  if (run(high).status == 127)
    return 0;
  while (high - low > 64) {
    long mid = (low + high) / 2;
    (run(mid).status == 127 ? low : high) = mid;
  }
  return high;
}

// The shell sets the limit on itself and exec then replaces it with the program, so status and
// signal are the program's own. args is pasted in unquoted, leaving the shell to split and expand
// it.
Result run_under_address_space_kib(const std::string &exe, long kib, const std::string &args,
                                   const std::string &cwd) {
  return run(
      "/bin/sh",
      {"-c", "ulimit -v " + std::to_string(kib) + " && exec " + shell_command(exe) + " " + args},
      cwd);
}

bool emulated(const std::string &exe) {
#ifdef SEASLAB_EMULATOR
  return needs_emulator(exe);
#else
  (void)exe;
  return false;
#endif
}

std::vector<std::string> program_command(const std::string &exe) {
#ifdef SEASLAB_EMULATOR
  if (needs_emulator(exe))
    return {SEASLAB_EMULATOR, exe};
#endif
  return {exe};
}

// Words are joined without quoting, so the paths must hold no spaces or characters special to a
// shell.
std::string shell_command(const std::string &exe) {
  std::string command;
  for (const std::string &word : program_command(exe))
    command += (command.empty() ? "" : " ") + word;
  return command;
}

std::string descriptor_for_tools(const std::string &cwd, const std::string &ctl) {
#ifdef SEASLAB_EMULATOR
  if constexpr (std::endian::native == std::endian::big) {
    std::string text = read_file(ctl.rfind('/', 0) == 0 ? ctl : cwd + "/" + ctl);
    std::size_t after_dset = text.find('\n');
    if (after_dset == std::string::npos)
      return ctl;
    // The option becomes the second line, directly after the first newline. A text without a
    // newline has no such place, and ctl is returned as it is.
    text.insert(after_dset + 1, "OPTIONS big_endian\n");
    std::string copy = ctl + ".big_endian.ctl";
    std::ofstream out(copy.rfind('/', 0) == 0 ? copy : cwd + "/" + copy, std::ios::binary);
    out << text;
    // The copy is named in the same form as ctl, relative or absolute. If it cannot be written,
    // the caller gets ctl.
    return out.flush() ? copy : ctl;
  }
#else
  (void)cwd;
#endif
  return ctl;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::vector<float> read_floats(const std::string &path) {
  std::string bytes = read_file(path);
  // Bytes beyond the last whole float are dropped: 10 bytes give 2 values.
  std::vector<float> values(bytes.size() / sizeof(float));
  if (!values.empty())
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

std::vector<float> read_little_endian_floats(const std::string &path) {
  std::string bytes = read_file(path);
  std::vector<float> values(bytes.size() / 4);
  for (std::size_t k = 0; k < values.size(); ++k) {
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data()) + 4 * k;
    // Bytes 00 00 80 3F become 0x3F800000, which is 1.0. Each byte is widened to 32 unsigned bits
    // first, since shifting a promoted int by 24 could reach the sign bit.
    values[k] = std::bit_cast<float>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                                     std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24);
  }
  return values;
}

std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> names;
  // Throws when the directory cannot be opened. Its order is unspecified, hence the sort.
  for (const auto &entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string on_path(const std::string &name) {
  // With PATH unset, /usr/bin and /bin are searched. Empty entries, which a shell takes as the
  // current directory, are skipped.
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
      return dir + "/" + name;
  return {};
}

std::string written(const std::function<void(int fd)> &write) {
  std::FILE *scratch = std::tmpfile();
  // The callback gets a duplicate, so its close leaves the scratch stream open for reading back.
  write(dup(fileno(scratch)));
  // The file's end gives the size, and pread then reads from offset 0 wherever the shared position
  // stands.
  std::string bytes(static_cast<size_t>(lseek(fileno(scratch), 0, SEEK_END)), '\0');
  ssize_t got = pread(fileno(scratch), bytes.data(), bytes.size(), 0);
  std::fclose(scratch);
  if (got != static_cast<ssize_t>(bytes.size()))
    return "(unreadable scratch file)";
  return bytes;
}

std::string address_space_untestable(const std::string &exe) {
#if defined(__SANITIZE_ADDRESS__)
  (void)exe;
  return "AddressSanitizer reserves more address space than ulimit -v leaves";
#else
  return emulated(exe) ? "ulimit -v limits QEMU's address space, not the emulated program's" : "";
#endif
}

std::string from_first_line_of(const std::string &err, const std::string &prefix) {
  // `at` stands only at line starts, so a prefix in the middle of a line does not match. With
  // prefix "seaslab: ", "warn\nseaslab: x\n" gives "seaslab: x\n".
  for (size_t at = 0; at < err.size();) {
    if (err.compare(at, prefix.size(), prefix) == 0)
      return err.substr(at);
    const size_t end = err.find('\n', at);
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  return err;
}

} // namespace harness
