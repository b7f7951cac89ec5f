// Runs the built program in a scratch directory and reads what it left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

struct Result {
  int status = -1; // exit status, or 128 + signal number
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

// Runs exe with args (argv[0] = exe) in directory cwd, stdin from /dev/null, with the
// descriptors in `closed` closed.
Result run(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd,
           const std::vector<int> &closed = {});
// Whole content of a file; empty when it does not exist.
std::string read_file(const std::string &path);
bool exists(const std::string &path);
// The file read as host-order 32-bit floats.
std::vector<float> read_floats(const std::string &path);
// Full path of a program on PATH, or empty.
std::string on_path(const std::string &name);
// Names of the entries of a directory, sorted.
std::vector<std::string> list_dir(const std::string &path);

} // namespace harness
