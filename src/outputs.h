// The files a run writes: readied without touching an older file, so that what they are can
// be compared first; refused when one is an input, another output or a console stream the
// run writes to; written as temporaries renamed into place at the end (replace_file.h);
// closed with every error checked.
#pragma once

#include "host.h"
#include "replace_file.h"
#include "run.h"
#include "unique_fd.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

// Owner of an output stream; closing it on purpose goes through close_output.
struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

class Output;
using Outputs = std::initializer_list<Output *>;

// An output readied for writing. A regular file, or a name that leads to none yet, is written
// as a temporary beside it and renamed into place by commit() (replace_file.h); a device, a
// pipe or a console stream is opened directly, not yet truncated.
class Output {
public:
  // Readies name for writing; role names it in messages ("data file").
  Output(std::string name, std::string role);
  Output(Output &&) = default;
  Output &operator=(Output &&) = default;

  bool is_open() const { return static_cast<bool>(fd_); }
  int error() const { return error_; }
  const std::string &name() const { return name_; }
  const std::string &role() const { return role_; }
  // Whether it is written as a temporary and renamed into place.
  bool replaced() const { return replacement_ != nullptr; }
  // Whether a file is there that it replaces.
  bool replaces_older() const { return replaced() && compared_; }
  // Only files, pipes and sockets can be one another: /dev/null may well be both outputs. A
  // replaced output is the older file it replaces.
  bool same_file_as(const struct stat &other) const;
  bool same_file_as(const Output &other) const;
  // Removes the temporary, if there is one.
  void discard();
  // Hands the file on as a text stream of the host (a direct one emptied first).
  File text_stream(const HostConventions &host);
  // Hands its descriptor on, for binary fields.
  UniqueFd binary_descriptor();
  // Once written and closed: puts the temporary into place; ends the run on a failure.
  void commit();
  // The line that refuses replacing the older file (commit_refusal), or empty.
  const std::string &commit_refusal_line() const { return refusal_; }
  // Why it could not be opened, in words, or empty where errno's reason says it.
  const std::string &why() const { return resolved_.why; }
  // Whether it is the temporary that could not be made, beside an older file that opened
  // for writing: the directory, not the file, refused.
  bool temporary_refused() const { return temporary_refused_; }
  // The directory the temporary goes into.
  const std::string &directory() const { return resolved_.place.directory; }
  // The free bytes of the temporary's file system, or UINT64_MAX where unknown or direct.
  std::uint64_t free_bytes() const;

private:
  friend void commit_outputs(Outputs outputs);
  void truncate_direct_file();

  std::string name_;
  std::string role_;
  Resolved resolved_;
  std::unique_ptr<Replacement> replacement_;
  UniqueFd fd_;
  int error_ = 0;
  struct stat st_ {};     // the older file, or what was opened directly
  bool compared_ = false; // st_ is a file that was there
  bool temporary_refused_ = false;
  bool inherited_ = false; // a descriptor the run inherited, written where it stands
  std::string refusal_;
  struct stat directory_ {};
};

// The seam of the tests: called between the look at a direct output's name and its opening.
void set_direct_output_hook(void (*hook)(const std::string &name));

// Which console streams a run writes to: stderr always (the messages), stdout only in
// verbose and debug mode.
enum class ConsoleUse { stderr_only, stdout_too };
inline ConsoleUse console_use(bool verbose) {
  return verbose ? ConsoleUse::stdout_too : ConsoleUse::stderr_only;
}

// When one of the outputs could not be opened: removes the temporaries, names each
// failure on stderr and ends the run with the open failure's line on stdout (on stderr where
// stdout is one of the run's inputs), status 1. Returns when all are open.
void refuse_unopened_outputs(Outputs outputs, const Inputs &inputs);

// Why the run may not write an output, or empty; and whether stdout is that output.
struct OutputRefusal {
  std::string line;
  bool on_stdout = false;
};
// The console streams a rule of output safety looks at.
struct ConsoleStreams {
  bool out, err;
};
// The rules that an output is no input of the run (writing it would destroy what the run
// reads) and no console stream the run writes to (its lines would mix with the output's),
// for the GrADS pair and the netCDF file alike. `output_that_is(file)` is the name of the
// output that is `file`, links and other names seen through, or nullptr.
using OutputThatIs = std::function<const std::string *(const struct stat &)>;
// Inputs that are not there are passed over: there is nothing of them to destroy.
OutputRefusal output_is_an_input(const Inputs &inputs, const OutputThatIs &output_that_is);
OutputRefusal output_is_a_console(ConsoleStreams consoles, const OutputThatIs &output_that_is);
// Ends the run (status 1) on the refusal, first dropping the echo that waits in stdout's
// buffer where stdout is the output: at the exit it would land in the very file.
[[noreturn]] void refuse_output(const OutputRefusal &refusal);

// Ends the run (status 1, after removing the temporaries) when an output is another of them,
// an input, or a console stream of `console` or stderr.
void refuse_unsafe_outputs(Outputs outputs, const Inputs &inputs, ConsoleUse console);

// Ends the run (status 1) when the standard output the run writes to is one of its inputs:
// the echo would overwrite or extend the file being read. Called before any file is read.
void refuse_console_on_inputs(const Inputs &inputs, ConsoleUse console);

// The bytes the data file takes at the least, one field of the window for each input at
// every step: every binary field 4 x nx x ny bytes, every ASCII line the ten columns of
// "%10.3e" and its line end (a negative value on the DOS host takes one more: its exponent
// has three digits).
std::uint64_t least_data_file_bytes(const Window &w, const Inputs &inputs, bool ascii,
                                    const HostConventions &host);

// Ends the run (status 1) when the data file the run will write, of `bytes` at the least
// (least_data_file_bytes), is larger than the file size limit (ulimit -f) lets a process
// write: it would end on a write error. The size is known before any file is touched.
void refuse_data_file_past_size_limit(const std::string &data_file, std::uint64_t bytes);

// Ends the run (status 1, the temporaries removed) when the data file's file system has not
// the room for its `bytes` (least_data_file_bytes) beside the older one, which stays until
// the run completes; says how much is free and needed.
void refuse_data_file_without_room(Outputs outputs, const Output &data, std::uint64_t bytes);

// Ends the run (status 1) before any file is touched when -n's FILE cannot be written and
// committed: an input, not a regular file, in no directory, the echo's stdout, or a file the
// commit may not replace (commit_refusal).
void refuse_unusable_netcdf_file(const std::string &file, const Inputs &inputs, ConsoleUse console);

// Puts every replaced output into place as one unit, in order (the data file first), or none
// (commit_outputs of replace_file.h).
void commit_outputs(Outputs outputs);

// Flushes and closes an output; exits 1 naming it when either fails.
void close_output(File file, const std::string &name);
void close_output(UniqueFd fd, const std::string &name);
// Ends the run on a write error of the output `name`, errno's reason in the line.
[[noreturn]] void write_error(const std::string &name);
