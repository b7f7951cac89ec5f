// The output files: readying them, the identity checks, the checks of room and size, closing.
#include "outputs.h"

#include "fatal.h"
#include "file_identity.h"
#include "names.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#if SEASLAB_HAVE_FPURGE
#include <stdio_ext.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {
void (*direct_output_hook)(const std::string &name) = nullptr;

// Drops what stdout's buffer holds unwritten.
void drop_unwritten_stdout() {
#if SEASLAB_HAVE_FPURGE
  __fpurge(stdout);
#else
  // POSIX has no purge: the buffer is flushed into a sink put under stdout's descriptor for
  // the length of the flush (/dev/null, or where there is none a file no name leads to).
  UniqueFd saved(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  UniqueFd sink(open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY));
  // A regular file under the name is somebody's: what is dropped goes nowhere near it.
  if (struct stat st; sink && (fstat(sink.get(), &st) != 0 || !S_ISCHR(st.st_mode)))
    sink.reset();
  std::FILE *scratch = sink ? nullptr : std::tmpfile();
  const int sink_fd = sink ? sink.get() : scratch ? fileno(scratch) : -1;
  if (saved && sink_fd >= 0 && dup2(sink_fd, STDOUT_FILENO) == STDOUT_FILENO) {
    std::fflush(stdout);
    std::clearerr(stdout);
    if (dup2(saved.get(), STDOUT_FILENO) != STDOUT_FILENO)
      _exit(kExitFailure); // nothing can be said: stdout is lost
  }
  if (scratch != nullptr)
    std::fclose(scratch);
#endif
}
} // namespace

void set_direct_output_hook(void (*hook)(const std::string &name)) { direct_output_hook = hook; }

Output::Output(std::string name, std::string role)
    : name_(std::move(name)), role_(std::move(role)), resolved_(resolve_place(name_)) {
  if (resolved_.error != 0) {
    error_ = resolved_.error;
    return;
  }
  if (resolved_.inherited >= 0) {
    // Written through its own descriptor where it stands: `>> f.dat` appends.
    fd_.reset(fcntl(resolved_.inherited, F_DUPFD_CLOEXEC, 0));
    if (!fd_ || fstat(fd_.get(), &st_) != 0) {
      error_ = errno;
      fd_.reset();
      return;
    }
    inherited_ = true;
    compared_ = true;
    return;
  }
  if (resolved_.direct) {
    if (direct_output_hook != nullptr)
      direct_output_hook(name_);
    // The device, pipe or socket seen at the end of the links, not whatever another user put
    // under a name since (a link to a file the run would then empty and write in place).
    const Place &place = resolved_.place;
    const std::string seen = (place.directory == "/" ? "" : place.directory) + "/" + place.base;
    fd_.reset(resolved_.proc_link
                  ? open(name_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666)
                  : open(seen.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd_ || fstat(fd_.get(), &st_) != 0) {
      error_ = errno;
      fd_.reset();
      return;
    }
    if (!resolved_.proc_link && S_ISREG(st_.st_mode)) {
      error_ = EAGAIN;
      resolved_.why = "it became a regular file while the run looked at it";
      fd_.reset();
      return;
    }
    compared_ = true;
    return;
  }
  replacement_ = std::make_unique<Replacement>(name_, resolved_);
  if (replacement_->error() != 0) {
    error_ = replacement_->error();
    return;
  }
  if (fstat(replacement_->directory_fd(), &directory_) != 0) {
    error_ = errno;
    return;
  }
  if (resolved_.exists) {
    // The temporary never replaces a file the run could not have written in place.
    UniqueFd older(openat(replacement_->directory_fd(), resolved_.place.base.c_str(),
                          O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!older || fstat(older.get(), &st_) != 0) {
      error_ = errno;
      return;
    }
    compared_ = true;
    refusal_ = commit_refusal(name_, resolved_);
  }
  fd_ = replacement_->create();
  if (!fd_) {
    error_ = replacement_->error();
    temporary_refused_ = compared_;
  }
}

bool Output::same_file_as(const struct stat &other) const {
  // A pipe or socket written twice mixes both streams for its reader, as a file would.
  auto one_stream = [](mode_t mode) { return S_ISREG(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); };
  return is_open() && compared_ && one_stream(st_.st_mode) && one_stream(other.st_mode) &&
         same_file(st_, other);
}

bool Output::same_file_as(const Output &other) const {
  if (other.compared_)
    return same_file_as(other.st_);
  // Two names for a file yet to be made: the same name in the same directory.
  return is_open() && other.is_open() && replaced() && other.replaced() && !compared_ &&
         same_file(directory_, other.directory_) &&
         resolved_.place.base == other.resolved_.place.base;
}

void Output::discard() { replacement_.reset(); }

void Output::truncate_direct_file() {
  if (!replaced() && !inherited_ && S_ISREG(st_.st_mode) && ftruncate(fd_.get(), 0) != 0)
    write_error(name_);
}

File Output::text_stream(const HostConventions &host) {
  truncate_direct_file();
  std::FILE *f = open_text_stream(fd_.get(), host);
  if (f == nullptr)
    write_error(name_);
  fd_.release(); // the stream closes it now
  return File(f);
}

UniqueFd Output::binary_descriptor() {
  truncate_direct_file();
  return std::move(fd_);
}

void Output::commit() { commit_outputs({this}); }

void commit_outputs(Outputs outputs) {
  std::vector<Replacement *> replaced;
  for (Output *output : outputs)
    if (output->replacement_)
      replaced.push_back(output->replacement_.get());
  if (!replaced.empty())
    commit_outputs(replaced);
  else
    hold_ending_signals();
}

std::uint64_t Output::free_bytes() const {
  struct statvfs fs;
  if (!replaced() || !is_open() || fstatvfs(fd_.get(), &fs) != 0)
    return UINT64_MAX;
  // Root may use the blocks kept for it; others only those available to all.
  const std::uint64_t blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  return blocks * std::uint64_t{fs.f_frsize};
}

namespace {

// The index of the first input whose name leads to the same file as `file`, or -1.
int input_that_is(const struct stat &file, const Inputs &inputs) {
  for (int k = 0; k < static_cast<int>(inputs.size()); ++k) {
    struct stat input;
    if (stat(inputs[k].path.c_str(), &input) == 0 && same_file(input, file))
      return k;
  }
  return -1;
}

// The index of the input the standard output is, or -1.
int input_on_stdout(const Inputs &inputs) {
  struct stat out;
  if (fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode))
    return -1;
  return input_that_is(out, inputs);
}

} // namespace

void refuse_unopened_outputs(Outputs outputs, const Inputs &inputs) {
  bool all_open = true;
  for (const Output *output : outputs)
    all_open = all_open && output->is_open();
  if (all_open)
    return;
  // An output that was there before is left as it was: it may be the user's own data.
  for (Output *output : outputs)
    output->discard();
  for (const Output *output : outputs)
    if (output->temporary_refused())
      // The file itself opens: saying only "cannot open" it would point at the wrong thing.
      warn("cannot create a temporary file beside " + shown_name(output->name()) + " in " +
           shown_name(output->directory()) + ": " + std::strerror(output->error()));
    else if (!output->is_open())
      warn("cannot open " + shown_name(output->name()) + ": " +
           (output->why().empty() ? std::strerror(output->error()) : output->why()));
  // The line goes to stdout, unless that is an input (it would overwrite the file's header)
  // or an output (no line of the program goes into the data).
  struct stat out;
  bool stdout_is_an_output = false;
  if (fstat(STDOUT_FILENO, &out) == 0)
    for (const Output *output : outputs)
      stdout_is_an_output = stdout_is_an_output || output->same_file_as(out);
  fatal_on(input_on_stdout(inputs) < 0 && !stdout_is_an_output ? stdout : stderr,
           "error opening output GrADS files");
}

OutputRefusal output_is_an_input(const Inputs &inputs, const OutputThatIs &output_that_is) {
  for (const Input &each : inputs) {
    struct stat input;
    if (stat(each.path.c_str(), &input) != 0)
      continue; // nothing there to destroy; the reader reports it
    if (const std::string *name = output_that_is(input))
      return {"output file " + shown_name(*name) + " is also an input file"};
  }
  return {};
}

OutputRefusal output_is_a_console(ConsoleStreams consoles, const OutputThatIs &output_that_is) {
  struct Console {
    int fd;
    bool written;
    const char *what;
  };
  const Console streams[] = {
      {STDOUT_FILENO, consoles.out, "the standard output, where -v and -g write"},
      {STDERR_FILENO, consoles.err, "the standard error, where the run's messages go"},
  };
  for (const Console &stream : streams) {
    struct stat st;
    if (!stream.written || fstat(stream.fd, &st) != 0)
      continue;
    if (const std::string *name = output_that_is(st))
      return {"output file " + shown_name(*name) + " is also " + stream.what +
                  ": send one of them elsewhere",
              stream.fd == STDOUT_FILENO};
  }
  return {};
}

void refuse_output(const OutputRefusal &refusal) {
  // The echo still waiting in stdout's buffer (seaslab.cpp keeps it there) would land in
  // the very file the refusal protects.
  if (refusal.on_stdout)
    drop_unwritten_stdout();
  fatal(refusal.line);
}

void refuse_unsafe_outputs(Outputs outputs, const Inputs &inputs, ConsoleUse console) {
  OutputRefusal refusal;
  // Files are compared by what was opened, so links and other names for the same file are
  // seen through.
  for (auto later = outputs.begin(); later != outputs.end() && refusal.line.empty(); ++later)
    for (auto earlier = outputs.begin(); earlier != later && refusal.line.empty(); ++earlier)
      if ((*later)->same_file_as(**earlier))
        refusal.line = "the " + (*later)->role() + " and the " + (*earlier)->role() +
                       " are the same file: " + shown_name((*later)->name());
  auto output_that_is = [&](const struct stat &file) -> const std::string * {
    for (const Output *output : outputs)
      if (output->same_file_as(file))
        return &output->name();
    return nullptr;
  };
  if (refusal.line.empty())
    refusal = output_is_an_input(inputs, output_that_is);
  if (refusal.line.empty())
    refusal = output_is_a_console({console == ConsoleUse::stdout_too, true}, output_that_is);
  for (const Output *output : outputs)
    if (refusal.line.empty())
      refusal.line = output->commit_refusal_line();
  if (refusal.line.empty())
    return;
  for (Output *output : outputs)
    output->discard();
  refuse_output(refusal);
}

void refuse_console_on_inputs(const Inputs &inputs, ConsoleUse console) {
  if (console == ConsoleUse::stderr_only)
    return;
  if (int k = input_on_stdout(inputs); k >= 0) {
    drop_unwritten_stdout(); // the echo waiting there would land in the input at the exit
    fatal("input file " + shown_name(inputs[k].path) +
          " is also the standard output, where -v and -g write: send one of them elsewhere");
  }
}

void write_error(const std::string &name) {
  fatal("error writing " + shown_name(name) + ": " + std::strerror(errno));
}

void close_output(File file, const std::string &name) {
  errno = 0;
  bool flushed = std::fflush(file.get()) == 0 && !std::ferror(file.get());
  if (!flushed) {
    int reason = errno;
    file.reset();
    errno = reason;
    write_error(name);
  }
  if (std::fclose(file.release()) != 0)
    write_error(name);
}

void close_output(UniqueFd fd, const std::string &name) {
  if (close(fd.release()) != 0)
    write_error(name);
}

std::uint64_t least_data_file_bytes(const Window &w, const Inputs &inputs, bool ascii,
                                    const HostConventions &host) {
  const std::uint64_t fields = std::uint64_t(w.steps) * std::uint64_t(inputs.size());
  const std::uint64_t values = fields * std::uint64_t(w.nx) * std::uint64_t(w.ny);
  // "%10.3e" takes ten columns at the least, three exponent digits included (2.851e+001).
  const std::uint64_t line = 10 + (host.crlf_text ? 2 : 1);
  return values * (ascii ? line : sizeof(float));
}

void refuse_data_file_past_size_limit(const std::string &data_file, std::uint64_t bytes) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return;
  // The limit holds for regular files only: /dev/null, a pipe or a terminal take anything.
  struct stat existing;
  if (stat(data_file.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
    return;
  if (bytes <= limit.rlim_cur)
    return;
  fatal("the data file " + shown_name(data_file) + " would take " + std::to_string(bytes) +
        " bytes, more than the file size limit (ulimit -f) of " + std::to_string(limit.rlim_cur) +
        " lets the run write");
}

void refuse_data_file_without_room(Outputs outputs, const Output &data, std::uint64_t bytes) {
  const std::uint64_t free = data.free_bytes();
  if (free == UINT64_MAX || bytes <= free)
    return;
  std::string line = "the data file " + shown_name(data.name()) + " takes " +
                     std::to_string(bytes) + " bytes, and its file system has " +
                     std::to_string(free) + " bytes free";
  if (data.replaces_older())
    line += ": the older file stays in place until the run completes";
  for (Output *output : outputs)
    output->discard();
  fatal(line);
}

void refuse_unusable_netcdf_file(const std::string &file, const Inputs &inputs,
                                 ConsoleUse console) {
  // The file is written in its directory and renamed over FILE at the end: both must work,
  // and only a regular file may be replaced. A link is written through to its target.
  Resolved place = resolve_place(file);
  if (place.error != 0)
    fatal("cannot create " + shown_name(file) + ": " +
          (place.why.empty() ? std::strerror(place.error) : place.why));
  if (place.direct)
    fatal("cannot create " + shown_name(file) + ": not a regular file");
  if (place.exists) {
    auto output_that_is = [&](const struct stat &other) {
      return same_file(other, place.older) ? &file : nullptr;
    };
    if (OutputRefusal refusal = output_is_an_input(inputs, output_that_is); !refusal.line.empty())
      refuse_output(refusal);
    // The rename never replaces a file the run could not have written in place (one its
    // owner made read-only), as for the outputs of the pair.
    const std::string &directory = place.place.directory;
    UniqueFd older(open(((directory == "/" ? "" : directory) + "/" + place.place.base).c_str(),
                        O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!older)
      fatal("cannot create " + shown_name(file) + ": " + std::strerror(errno));
    // A failed run leaves an older FILE as it was: the echo may not go into it. Stderr is
    // let be: a refusal would write its own line there.
    OutputRefusal refusal =
        output_is_a_console({console == ConsoleUse::stdout_too, false}, output_that_is);
    if (!refusal.line.empty())
      refuse_output(refusal);
    if (std::string line = commit_refusal(file, place); !line.empty())
      fatal(line);
  }
}
