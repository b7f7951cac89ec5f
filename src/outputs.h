// The files a run writes: opened without truncation so that what they are can be compared
// first, refused when one is an input, another output or a console stream the run writes
// to, removed when this run created them and then refused, closed with every error checked.
#pragma once

#include "seaslab.h"
#include "unique_fd.h"

#include <sys/stat.h>

#include <initializer_list>
#include <string>

// An output opened for writing but not yet truncated.
class Output {
public:
  // Opens name for writing, creating it if need be; role names it in messages ("data file").
  Output(std::string name, std::string role);
  Output(Output &&) = default;
  Output &operator=(Output &&) = default;

  bool is_open() const { return static_cast<bool>(fd_); }
  int error() const { return error_; }
  const std::string &name() const { return name_; }
  const std::string &role() const { return role_; }
  // Only files, pipes and sockets can be one another: /dev/null may well be both outputs.
  bool same_file_as(const struct stat &other) const;
  bool same_file_as(const Output &other) const { return same_file_as(other.st_); }
  // Removes the file if this run made it and its name still leads to it.
  void remove_if_created() const;
  // Empties the file and hands it on as a text stream of the host.
  File text_stream(const HostConventions &host);
  // Empties the file and hands its descriptor on, for binary fields.
  UniqueFd binary_descriptor();

private:
  void truncate_regular_file();

  std::string name_;
  std::string role_;
  UniqueFd fd_;
  int error_ = 0;
  struct stat st_ {};
  std::string created_; // the real path of the file this run created, if it did
};

using Outputs = std::initializer_list<const Output *>;

// Which console streams a run writes to: stderr always (the messages), stdout only in
// verbose and debug mode.
enum class ConsoleUse { stderr_only, stdout_too };
inline ConsoleUse console_use(const RunParameters &p) {
  return p.verbose ? ConsoleUse::stdout_too : ConsoleUse::stderr_only;
}

// When one of the outputs could not be opened: removes those this run created, names each
// failure on stderr and ends the run on stdout's "seaslab: error opening output GrADS
// files" (stderr's where stdout is one of the run's inputs), status 1. Returns when all are
// open.
void refuse_unopened_outputs(Outputs outputs, const RunParameters &p);
// Ends the run (status 1, after removing what this run created) when an output is another
// of them, one of the run's inputs or a console stream the run writes to: truncating it
// would destroy what the run reads or mix its lines into the data.
void refuse_unsafe_outputs(Outputs outputs, const RunParameters &p, ConsoleUse console);

// Ends the run (status 1) when the standard output the run writes to is one of its inputs:
// the echo would overwrite or extend the file being read. Called before any file is read.
void refuse_console_on_inputs(const RunParameters &p, ConsoleUse console);

// Ends the run (status 1) when the data file the run will write is larger than the file size
// limit (ulimit -f) lets a process write: the run would end by SIGXFSZ, or on a write error
// where the signal is ignored, with its outputs already emptied. The size is known before
// any file is touched: every binary field takes 4 x nx x ny bytes, every ASCII line at least
// the ten columns of "%10.3e" and its line end.
void refuse_data_file_past_size_limit(const RunParameters &p, const HostConventions &host);

// The index of the first input whose name leads to the same file as `file`, or -1. Inputs
// that are not there are passed over: there is nothing of them to destroy.
int input_that_is(const struct stat &file, const RunParameters &p);

// Flushes and closes an output; exits 1 naming it when either fails.
void close_output(File file, const std::string &name);
void close_output(UniqueFd fd, const std::string &name);
// Ends the run with "seaslab: error writing NAME: REASON" from errno.
[[noreturn]] void write_error(const std::string &name);
