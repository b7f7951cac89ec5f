// The ways the run ends, and the lines it goes on with, as a user reads them: each path adds
// the program's prefix (or the reader's, or the library's words) exactly once, on its
// stream, with its status.
#include "fatal.h"

#include "messages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

// The program's operator new, with a switch that refuses every allocation: a fatal line
// written with none left must need none. This file is a program of its own (fatal_tests) so
// that no other test runs under these. The forms that free are replaced with those that
// allocate, so that a sanitizer sees malloc paired with free.
namespace {
bool allocations_refused = false;
void *allocate(std::size_t size) {
  if (allocations_refused)
    throw std::bad_alloc();
  if (void *block = std::malloc(size == 0 ? 1 : size))
    return block;
  throw std::bad_alloc();
}
void *allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return allocate_or_null(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return allocate_or_null(size);
}
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t) noexcept { std::free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }

namespace {

// What a path wrote on stdout and stderr, and its status, from a child process of its own:
// the fatal paths end the process, and the child's console is two files read back.
struct Ending {
  std::string out, err;
  int status = -1;
};

std::string read_back(int fd) {
  std::string text;
  char chunk[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<size_t>(got));
  return text;
}

Ending run_path(const std::function<void()> &path, bool stdout_full = false) {
  std::fflush(nullptr);
  FILE *out = std::tmpfile(), *err = std::tmpfile();
  if (out == nullptr || err == nullptr) {
    ADD_FAILURE() << "no scratch file: " << std::strerror(errno);
    return {};
  }
  pid_t child = fork();
  if (child == 0) {
    int out_fd = stdout_full ? open("/dev/full", O_WRONLY) : fileno(out);
    if (out_fd < 0 || dup2(out_fd, STDOUT_FILENO) < 0 || dup2(fileno(err), STDERR_FILENO) < 0)
      _exit(99);
    path();
    std::exit(kExitSuccess); // a path that does not end the run ends here, with its output
  }
  Ending ending;
  int status = 0;
  waitpid(child, &status, 0);
  ending.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ending.out = read_back(fileno(out));
  ending.err = read_back(fileno(err));
  std::fclose(out);
  std::fclose(err);
  return ending;
}

TEST(Ending, EachPathAddsItsPrefixOnceOnItsStreamWithItsStatus) {
  namespace m = messages;
  struct Case {
    const char *what;
    std::function<void()> path;
    Ending expected;
    bool stdout_full = false;
  };
  const Case cases[] = {
      {"fatal", [] { fatal("no files specified"); }, {"", m::kNoFiles, 1}},
      {"fatal, status", [] { fatal("x", 7); }, {"", "seaslab: x\n", 7}},
      {"fatal on stdout",
       [] { fatal_on(stdout, "error opening output GrADS files"); },
       {m::kOutputsUnopened, "", 1}},
      {"fatal with a note",
       [] {
         set_fatal_note("-d takes a directory ending in /");
         fatal("cannot go on");
       },
       {"", "seaslab: cannot go on\nseaslab: -d takes a directory ending in /\n", 1}},
      {"at once",
       [] {
         std::fputs("held", stdout);
         fatal_now("\"x.nc\": NetCDF: HDF error", kExitLibraryFailure);
       },
       {"held", "seaslab: \"x.nc\": NetCDF: HDF error\n", 3}},
      {"reader", [] { reader_fatal("out of memory."); }, {"", m::kReaderOutOfMemory, 1}},
      {"library",
       [] { library_open_fatal("gone.nc", "No such file or directory"); },
       {"", m::library_open("gone.nc") + "No such file or directory\n", 3}},
      {"console write",
       [] { standard_output_fatal(ENOSPC); },
       {"", m::kStandardOutput + std::strerror(ENOSPC) + "\n", 1}},
      {"console write at the end",
       [] {
         std::fputs("echo", stdout);
         std::exit(finish_standard_output());
       },
       {"", m::kStandardOutput + std::strerror(ENOSPC) + "\n", 1},
       true},
      {"console written", [] { std::exit(finish_standard_output()); }, {"", "", 0}},
      {"warning",
       [] { warn("in.nc: not a compact OSMA file"); },
       {"", "seaslab: in.nc: not a compact OSMA file\n", 0}},
      {"note",
       [] { warn("note: the window holds no ocean point"); },
       {"", "seaslab: note: the window holds no ocean point\n", 0}},
  };
  for (const Case &c : cases) {
    Ending got = run_path(c.path, c.stdout_full);
    EXPECT_EQ(got.out, c.expected.out) << c.what;
    EXPECT_EQ(got.err, c.expected.err) << c.what;
    EXPECT_EQ(got.status, c.expected.status) << c.what;
  }
}

// With no memory left, each fatal line is written all the same: none of them allocates. The
// switch is turned off again as the exit begins (the last exit handler runs first), so that
// only the line itself is held to it.
TEST(Ending, TheFatalLinesNeedNoMemory) {
  namespace m = messages;
  auto refusing = [](const std::function<void()> &path) {
    return [path] {
      std::atexit([] { allocations_refused = false; });
      allocations_refused = true;
      path();
    };
  };
  struct Case {
    const char *what;
    std::function<void()> path;
    Ending expected;
  };
  const Case cases[] = {
      {"fatal", refusing([] { fatal("out of memory."); }), {"", m::kOutOfMemory, 1}},
      {"fatal with a note",
       [] {
         set_fatal_note("what was meant");
         std::atexit([] { allocations_refused = false; });
         allocations_refused = true;
         fatal("out of memory.");
       },
       {"", m::kOutOfMemory + "seaslab: what was meant\n", 1}},
      {"fatal on stdout",
       refusing([] { fatal_on(stdout, "error opening output GrADS files"); }),
       {m::kOutputsUnopened, "", 1}},
      {"reader", refusing([] { reader_fatal("out of memory."); }), {"", m::kReaderOutOfMemory, 1}},
      {"at once",
       refusing([] { fatal_now("out of memory.", kExitFailure); }),
       {"", m::kOutOfMemory, 1}},
  };
  for (const Case &c : cases) {
    Ending got = run_path(c.path);
    EXPECT_EQ(got.out, c.expected.out) << c.what;
    EXPECT_EQ(got.err, c.expected.err) << c.what;
    EXPECT_EQ(got.status, c.expected.status) << c.what;
  }
}

// The hook sees the line as the user would, the prefix and a note's line included, and a
// note set for one step is gone after it.
TEST(Ending, TheHookTakesTheWholeLineAndTheNoteGoesWithIt) {
  static std::string seen;
  static int seen_status = -1;
  struct Thrown {};
  set_fatal_hook([](int status, std::string_view message) {
    seen = message;
    seen_status = status;
    throw Thrown{};
  });
  set_fatal_note("what was meant");
  EXPECT_THROW(fatal("refused"), Thrown);
  EXPECT_EQ(seen, "seaslab: refused\nseaslab: what was meant");
  EXPECT_EQ(seen_status, kExitFailure);
  EXPECT_THROW(reader_fatal("out of memory."), Thrown);
  EXPECT_EQ(seen, "get_osma: out of memory.");
  EXPECT_THROW(library_open_fatal("in.nc", "NetCDF: Unknown file format"), Thrown);
  EXPECT_EQ(seen, "ncopen: filename \"in.nc\": NetCDF: Unknown file format");
  EXPECT_EQ(seen_status, kExitLibraryFailure);
  set_fatal_hook(nullptr);
}

} // namespace
