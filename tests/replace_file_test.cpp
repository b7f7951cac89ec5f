// The temporary-and-rename of the outputs, in process: where a name leads, and each step
// that only a race or a name collision reaches, made to happen by the seams.
#include "replace_file.h"

#include "cf_nc.h"
#include "fatal.h"
#include "harness.h"
#include "refusals.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(SplitPlace, DirectoryAndLastComponent) {
  struct Row {
    std::string name, directory, base;
  } rows[] = {
      {"x.nc", ".", "x.nc"},         {"/x.nc", "/", "x.nc"},   {"a/x.nc", "a", "x.nc"},
      {"/a/b/x.nc", "/a/b", "x.nc"}, {"a//x.nc", "a", "x.nc"}, {"//x.nc", "/", "x.nc"},
  };
  for (const Row &row : rows) {
    Place place = split_place(row.name);
    EXPECT_EQ(place.directory, row.directory) << row.name;
    EXPECT_EQ(place.base, row.base) << row.name;
  }
}

// Links are followed to the file a rename would replace; what is no file of a directory
// is written directly.
TEST(ResolvePlace, FollowsLinksToTheirTarget) {
  harness::TempDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  std::ofstream(dir / "sub/old.dat") << "old";
  ASSERT_EQ(symlink("sub/old.dat", (dir / "link.dat").c_str()), 0);
  ASSERT_EQ(symlink("../link.dat", (dir / "sub/chain.dat").c_str()), 0);
  ASSERT_EQ(symlink("sub/new.dat", (dir / "dangling.dat").c_str()), 0);
  ASSERT_EQ(symlink("loop.dat", (dir / "loop.dat").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (dir / "null.dat").c_str()), 0);
  const std::string standard_output = "/dev/stdout";
  claim_inherited_outputs({&standard_output});
  struct Row {
    std::string name;
    int error;
    bool direct, exists;
    std::string directory, base;
  } rows[] = {
      {dir / "link.dat", 0, false, true, dir / "sub", "old.dat"},
      {dir / "sub/chain.dat", 0, false, true, dir / "sub/../sub", "old.dat"},
      {dir / "dangling.dat", 0, false, false, dir / "sub", "new.dat"},
      {dir / "fresh.dat", 0, false, false, dir.path(), "fresh.dat"},
      {dir / "sub", 0, true, true, dir.path(), "sub"},
      {dir / "null.dat", 0, true, true, "/dev", "null"},
      {"/dev/stdout", 0, true, false, "/proc/self/fd", "1"},
      {dir / "loop.dat", ELOOP, false, false, "", ""},
      {dir / "none/x.dat", ENOENT, false, false, "", ""},
      {dir / "sub/old.dat/x", ENOTDIR, false, false, "", ""},
  };
  for (const Row &row : rows) {
    Resolved r = resolve_place(row.name);
    EXPECT_EQ(r.error, row.error) << row.name;
    if (row.error != 0)
      continue;
    EXPECT_EQ(r.direct, row.direct) << row.name;
    EXPECT_EQ(r.exists, row.exists) << row.name;
    if (row.name != "/dev/stdout") {
      EXPECT_EQ(r.place.directory, row.directory) << row.name;
      EXPECT_EQ(r.place.base, row.base) << row.name;
    }
  }
}

// The seams: names a test pins, one after the other, and what happens before the rename.
std::vector<std::string> pinned;
size_t next_pinned = 0;
// Past the pinned ones, names of the test's own: a commit without the exchange takes one
// more, for the older file's second name.
std::string pinned_name(const std::string &) {
  return next_pinned < pinned.size() ? pinned[next_pinned++]
                                     : ".spare" + std::to_string(next_pinned++);
}
void (*hook_action)(int directory_fd, const std::string &temporary) = nullptr;
void run_hook(int directory_fd, const std::string &temporary) {
  if (hook_action != nullptr)
    hook_action(directory_fd, temporary);
}

// Pins the names, sets the hook, and turns the run's fatal end into an exception; undone at
// the end, the ending signals that commit() holds given back too.
class Seams : public testing::Test {
protected:
  void SetUp() override {
    next_pinned = 0;
    hook_action = nullptr;
    set_replacement_seams(pinned_name, run_hook);
    set_fatal_hook(throw_refusal);
    sigprocmask(SIG_SETMASK, nullptr, &mask_);
  }
  void TearDown() override {
    set_replacement_seams(nullptr, nullptr);
    set_fatal_hook(nullptr);
    sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }
  std::string write_through(const std::string &text) {
    Replacement r(dir / "out.dat", resolve_place(dir / "out.dat"));
    UniqueFd fd = r.create();
    EXPECT_TRUE(fd) << std::strerror(r.error());
    EXPECT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    r.commit();
    return r.shown_temporary();
  }
  harness::TempDir dir;
  sigset_t mask_;
};

TEST_F(Seams, ATakenNameIsPassedOverAndLeftAlone) {
  std::ofstream(dir / "out.dat") << "older";
  std::ofstream(dir / ".taken") << "another's";
  pinned = {".taken", ".free"};
  write_through("new");
  EXPECT_EQ(harness::read_file(dir / "out.dat"), "new");
  EXPECT_EQ(harness::read_file(dir / ".taken"), "another's");
  EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{".taken", "out.dat"}));
}

// A link put under the name is not followed: the file it leads to stays as it was.
TEST_F(Seams, ALinkUnderTheNameIsNotFollowed) {
  std::ofstream(dir / "victim") << "victim";
  ASSERT_EQ(symlink("victim", (dir / ".taken").c_str()), 0);
  pinned = {".taken", ".free"};
  write_through("new");
  EXPECT_EQ(harness::read_file(dir / "victim"), "victim");
  EXPECT_EQ(harness::read_file(dir / "out.dat"), "new");
}

TEST_F(Seams, TheNewFileTakesTheOlderOnesPermissions) {
  std::ofstream(dir / "out.dat") << "older";
  ASSERT_EQ(chmod((dir / "out.dat").c_str(), 0604), 0);
  pinned = {".t"};
  write_through("new");
  struct stat st;
  ASSERT_EQ(stat((dir / "out.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// What the hook does to the temporary before the rename, and the name the run then leaves.
struct Swap {
  const char *what;
  void (*act)(int directory_fd, const std::string &temporary);
};

class Replaced : public Seams, public testing::WithParamInterface<Swap> {};

// The temporary was replaced: nothing goes into place, the older file stays, and what now
// has the temporary's name is another's file and stays too.
TEST_P(Replaced, NothingGoesIntoPlace) {
  std::ofstream(dir / "out.dat") << "older";
  pinned = {".t"};
  hook_action = GetParam().act;
  try {
    write_through("new");
    ADD_FAILURE() << GetParam().what << ": the commit went through";
  } catch (const Refused &failure) {
    EXPECT_EQ(std::string(failure.what()), "seaslab: \"" + (dir / "out.dat") +
                                               "\": the temporary file \"" + (dir / ".t") +
                                               "\" was replaced");
  }
  EXPECT_EQ(harness::read_file(dir / "out.dat"), "older") << GetParam().what;
  struct stat st;
  EXPECT_EQ(lstat((dir / ".t").c_str(), &st), 0) << GetParam().what << ": another's file went";
}

INSTANTIATE_TEST_SUITE_P(
    BeforeTheRename, Replaced,
    testing::Values(
        Swap{"another file renamed over it",
             [](int d, const std::string &t) {
               int fd = openat(d, ".other", O_WRONLY | O_CREAT, 0644);
               ASSERT_EQ(write(fd, "other", 5), 5);
               close(fd);
               ASSERT_EQ(renameat(d, ".other", d, t.c_str()), 0);
             }},
        // stat() would see through it to the run's own file and rename the link into place.
        Swap{"a link to the run's file put in its place",
             [](int d, const std::string &t) {
               ASSERT_EQ(renameat(d, t.c_str(), d, ".moved"), 0);
               ASSERT_EQ(symlinkat(".moved", d, t.c_str()), 0);
             }}),
    [](const testing::TestParamInfo<Swap> &info) { return info.index == 0 ? "File" : "Link"; });

// The path a library opens the named temporary by reaches the file the run made, whatever
// another user of the directory puts under its name meanwhile: the library's create
// truncates what it opens.
TEST_F(Seams, TheLibrarysPathLeadsToTheFileMadeNotToItsName) {
#if !SEASLAB_HAVE_PROC
  GTEST_SKIP() << "needs /proc/self/fd: without it the library opens the temporary by its name "
                  "(WithoutProcTheLibraryIsHandedNoNameThatLeadsElsewhere)";
#endif
  std::ofstream(dir / "precious") << "precious";
  pinned = {".t"};
  Replacement r(dir / "out.nc", resolve_place(dir / "out.nc"));
  UniqueFd made = r.create_named();
  ASSERT_TRUE(made);
  ASSERT_EQ(rename((dir / ".t").c_str(), (dir / ".moved").c_str()), 0);
  ASSERT_EQ(symlink("precious", (dir / ".t").c_str()), 0);
  UniqueFd opened(open(r.path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  ASSERT_TRUE(opened);
  ASSERT_EQ(write(opened.get(), "new", 3), 3);
  struct stat st;
  ASSERT_EQ(fstat(opened.get(), &st), 0);
  EXPECT_TRUE(st.st_dev == r.made().st_dev && st.st_ino == r.made().st_ino);
  EXPECT_EQ(harness::read_file(dir / "precious"), "precious");
  EXPECT_EQ(harness::read_file(dir / ".moved"), "new");
}

// Without /proc the library opens the temporary by its name: a name that no longer leads to
// the file made is not handed over, and one replaced while the library opened it is found
// before the commit.
TEST_F(Seams, WithoutProcTheLibraryIsHandedNoNameThatLeadsElsewhere) {
#if SEASLAB_HAVE_PROC
  GTEST_SKIP() << "the library is handed the temporary's own descriptor (/proc/self/fd)";
#endif
  std::ofstream(dir / "precious") << "precious";
  pinned = {".t"};
  Replacement r(dir / "out.nc", resolve_place(dir / "out.nc"));
  UniqueFd made = r.create_named();
  ASSERT_TRUE(made);
  EXPECT_EQ(r.path(), dir / ".t");
  for (bool link : {true, false}) {
    ASSERT_EQ(rename((dir / ".t").c_str(), (dir / ".moved").c_str()), 0);
    if (link) {
      ASSERT_EQ(symlink("precious", (dir / ".t").c_str()), 0);
    } else {
      std::ofstream(dir / ".t") << "another's";
    }
    EXPECT_EQ(r.path(), "") << link;
    ASSERT_EQ(unlink((dir / ".t").c_str()), 0);
    ASSERT_EQ(rename((dir / ".moved").c_str(), (dir / ".t").c_str()), 0);
  }
  EXPECT_EQ(r.path(), dir / ".t");
  // A relative directory: the name begins with "./", never read as a URL ("file:/x").
  ASSERT_EQ(mkdir((dir / "file:").c_str(), 0755), 0);
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  pinned = {".u"};
  next_pinned = 0;
  Replacement in_scheme("file:/out.nc", resolve_place("file:/out.nc"));
  UniqueFd scheme = in_scheme.create_named();
  ASSERT_TRUE(scheme);
  EXPECT_EQ(in_scheme.path(), "./file:/.u");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(harness::read_file(dir / "precious"), "precious");
}

// A temporary never committed goes; one whose name leads to another file by then stays.
TEST_F(Seams, AnUncommittedTemporaryGoesUnlessItIsAnothersByNow) {
  pinned = {".a", ".b"};
  {
    Replacement r(dir / "out.dat", resolve_place(dir / "out.dat"));
    ASSERT_TRUE(r.create_named());
    EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{".a"});
  }
  EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{});
  {
    Replacement r(dir / "out.dat", resolve_place(dir / "out.dat"));
    UniqueFd made = r.create_named(); // held open, so that the new file cannot get its inode
    ASSERT_TRUE(made);
    ASSERT_EQ(unlink((dir / ".b").c_str()), 0);
    std::ofstream(dir / ".b") << "another's";
  }
  EXPECT_EQ(harness::read_file(dir / ".b"), "another's");
}

// From the rename on, the signals that end a run are held: one arriving then cannot make a
// completed run look killed.
TEST_F(Seams, EndingSignalsAreHeldFromTheRename) {
  pinned = {".t"};
  write_through("new");
  ASSERT_EQ(raise(SIGTERM), 0); // without the hold, this ends the test program
  sigset_t waiting;
  sigpending(&waiting);
  EXPECT_TRUE(sigismember(&waiting, SIGTERM));
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int got = 0;
  sigwait(&term, &got);
  EXPECT_EQ(harness::read_file(dir / "out.dat"), "new");
}

// The netCDF output's temporary, made by the library: a taken name is passed over
// (NC_NOCLOBBER), and the temporary replaced before the rename leaves the older FILE.
TEST_F(Seams, TheLibrarysTemporaryToo) {
  RunParameters p;
  p.m1 = p.m2 = 1;
  const std::string file = dir / "out.nc";
  const Inputs inputs = {{dir / "in.nc", "in", "in", {}}};
  std::ofstream(dir / "out.nc") << "older";
  std::ofstream(dir / ".taken") << "another's";
  pinned = {".taken", ".t1", ".t2"};
  {
    CfOutput out(file, window_of(p), inputs, false, "seaslab");
    EXPECT_EQ(harness::read_file(dir / ".taken"), "another's");
    hook_action = [](int d, const std::string &t) {
      ASSERT_EQ(renameat(d, ".taken", d, t.c_str()), 0);
    };
    EXPECT_THROW(out.commit(), Refused);
  }
  EXPECT_EQ(harness::read_file(dir / "out.nc"), "older");
  EXPECT_EQ(harness::read_file(dir / ".t1"), "another's");
  hook_action = nullptr;
  {
    CfOutput out(file, window_of(p), inputs, false, "seaslab");
    out.commit();
  }
  int ncid;
  ASSERT_EQ(nc_open((dir / "out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  nc_close(ncid);
  EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{".t1", "out.nc"}));
}

// Without /proc the library opens its temporary by the name: one replaced just after the
// library opened it, or left empty once the library closed it (it wrote to another file put
// under the name and taken away again) is refused, and the older FILE stays.
int library_looks = 0;
int library_act_at = 0; // the look (1: after the open, 2: after the close) that finds a fault
TEST_F(Seams, WithoutProcTheLibrarysTemporaryReplacedOrLeftEmptyIsRefused) {
#if SEASLAB_HAVE_PROC
  GTEST_SKIP() << "the library is handed the temporary's own descriptor (/proc/self/fd)";
#endif
  RunParameters p;
  p.m1 = p.m2 = 1;
  const std::string file = dir / "out.nc";
  const Inputs inputs = {{dir / "in.nc", "in", "in", {}}};
  struct Reset {
    ~Reset() { set_commit_seams({}); }
  } reset;
  set_commit_seams({.library_opened = [](int d, const std::string &t) {
    if (++library_looks != library_act_at)
      return;
    if (library_act_at == 1) {
      ASSERT_EQ(renameat(d, t.c_str(), d, ".moved"), 0);
      UniqueFd other(openat(d, t.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
      ASSERT_TRUE(other);
    } else {
      UniqueFd emptied(openat(d, t.c_str(), O_WRONLY | O_TRUNC));
      ASSERT_TRUE(emptied);
    }
  }});
  for (int act_at : {1, 2, 0}) {
    std::ofstream(dir / "out.nc") << "older";
    library_looks = 0;
    library_act_at = act_at;
    pinned = {".t" + std::to_string(act_at)};
    next_pinned = 0;
    std::string line = "(none)";
    bool opened = false; // the library's open went through
    try {
      CfOutput out(file, window_of(p), inputs, false, "seaslab");
      opened = true;
      out.commit();
    } catch (const Refused &failure) {
      line = failure.what();
    }
    if (act_at == 0) {
      EXPECT_EQ(line, "(none)");
      EXPECT_NE(harness::read_file(dir / "out.nc"), "older");
      continue;
    }
    EXPECT_EQ(line, "seaslab: \"" + (dir / "out.nc") + "\": the temporary file \"" +
                        (dir / pinned[0]) + "\" was replaced")
        << act_at;
    EXPECT_EQ(harness::read_file(dir / "out.nc"), "older") << act_at;
    EXPECT_EQ(opened, act_at == 2) << "found at the commit, not after the library's open";
    unlink((dir / ".moved").c_str());
    unlink((dir / pinned[0]).c_str());
  }
}

// --- The commit of a run's outputs, on every file system: each fallback forced by its seam ---

struct Fallback {
  const char *name;
  CommitSeams seams;
};

std::string commit_dir;             // the directory of the commit under test
void (*between_action)() = nullptr; // what happens between two steps of the commit
int lock_while_committing = 0;      // errno of a second lock taken meanwhile, or 0
void run_between(int) {
  if (between_action != nullptr)
    between_action();
}

class Commit : public Seams, public testing::WithParamInterface<Fallback> {
protected:
  void SetUp() override {
    Seams::SetUp();
    set_replacement_seams(nullptr, nullptr); // names of their own: many temporaries
    CommitSeams seams = GetParam().seams;
    seams.between_steps = run_between;
    set_commit_seams(seams);
    commit_dir = dir.path();
    between_action = nullptr;
    lock_while_committing = 0;
  }
  void TearDown() override {
    set_commit_seams({});
    Seams::TearDown();
  }
  std::unique_ptr<Replacement> prepared(const std::string &name, const std::string &text) {
    auto r = std::make_unique<Replacement>(dir / name, resolve_place(dir / name));
    UniqueFd fd = r->create();
    EXPECT_TRUE(fd) << std::strerror(r->error());
    EXPECT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return r;
  }
  void older_pair() {
    std::ofstream(dir / "out.dat") << "older data";
    std::ofstream(dir / "out.ctl") << "older ctl";
  }
  std::string failure_of(const std::vector<Replacement *> &outputs) {
    try {
      commit_outputs(outputs);
    } catch (const Refused &failure) {
      return failure.what();
    }
    return "";
  }
};

TEST_P(Commit, ThePairGoesInWholeAndLeavesNoTemporary) {
  older_pair();
  auto data = prepared("out.dat", "new data"), ctl = prepared("out.ctl", "new ctl");
  auto fresh = prepared("fresh.dat", "fresh");
  commit_outputs({data.get(), ctl.get(), fresh.get()});
  EXPECT_EQ(harness::read_file(dir / "out.dat"), "new data");
  EXPECT_EQ(harness::read_file(dir / "out.ctl"), "new ctl");
  EXPECT_EQ(harness::read_file(dir / "fresh.dat"), "fresh");
  EXPECT_EQ(harness::list_dir(dir.path()),
            (std::vector<std::string>{"fresh.dat", "out.ctl", "out.dat"}));
}

// The descriptor's step fails after the data file's: the older data file is put back, by a
// swap where the file system can, else from the second name it kept until the commit ended.
TEST_P(Commit, ASecondStepFailingPutsTheFirstBack) {
  older_pair();
  auto data = prepared("out.dat", "new data"), ctl = prepared("out.ctl", "new ctl");
  between_action = [] {
    for (const std::string &name : harness::list_dir(commit_dir))
      if (name.rfind(".out.ctl.", 0) == 0) {
        ASSERT_EQ(unlink((commit_dir + "/" + name).c_str()), 0);
      }
  };
  const std::string shown = ctl->shown_temporary();
  const std::string line = failure_of({data.get(), ctl.get()});
  EXPECT_EQ(line.rfind("seaslab: cannot rename \"" + dir.path() + "/.out.ctl.", 0), 0u) << line;
  EXPECT_TRUE(line.ends_with(std::string(std::strerror(ENOENT)) + ": no output was put in place"))
      << line;
  EXPECT_EQ(harness::read_file(dir / "out.dat"), "older data");
  EXPECT_EQ(harness::read_file(dir / "out.ctl"), "older ctl");
  data.reset();
  ctl.reset();
  EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"out.ctl", "out.dat"}));
}

// Two runs writing one pair: the second to commit waits for the first's lock, then finds
// the older outputs it checked replaced, and is refused; the pair is the first run's.
TEST_P(Commit, ASecondRunWritingThePairIsRefusedAndTheFirstsPairStays) {
  for (bool older : {true, false}) {
    if (older)
      older_pair();
    auto a_data = prepared("out.dat", "A data"), a_ctl = prepared("out.ctl", "A ctl");
    auto b_data = prepared("out.dat", "B data"), b_ctl = prepared("out.ctl", "B ctl");
    between_action = [] {
      UniqueFd d(open(commit_dir.c_str(), O_RDONLY | O_DIRECTORY));
      lock_while_committing = flock(d.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    };
    commit_outputs({a_data.get(), a_ctl.get()});
    EXPECT_EQ(lock_while_committing, EWOULDBLOCK) << "the lock was not held during the commit";
    between_action = nullptr;
    EXPECT_EQ(failure_of({b_data.get(), b_ctl.get()}),
              "seaslab: \"" + (dir / "out.dat") +
                  "\" changed while the run was writing (another run?): no output was put in "
                  "place");
    b_data.reset();
    b_ctl.reset();
    EXPECT_EQ(harness::read_file(dir / "out.dat"), "A data");
    EXPECT_EQ(harness::read_file(dir / "out.ctl"), "A ctl");
    EXPECT_EQ(harness::list_dir(dir.path()), (std::vector<std::string>{"out.ctl", "out.dat"}));
    ASSERT_EQ(unlink((dir / "out.dat").c_str()), 0);
    ASSERT_EQ(unlink((dir / "out.ctl").c_str()), 0);
  }
}

// The POSIX ACL of the issue: group::---, user:nobody:rw-, mask rw-; as the kernel stores it.
std::string acl_bytes() {
  std::string bytes;
  auto put = [&](std::uint32_t value, int size) {
    for (int k = 0; k < size; ++k)
      bytes += static_cast<char>((value >> (8 * k)) & 0xFF); // little-endian on every host
  };
  put(2, 4); // version
  const struct {
    std::uint16_t tag, perm;
    std::uint32_t id;
  } entries[] = {{0x01, 6, 0xFFFFFFFF},
                 {0x02, 6, 65534},
                 {0x04, 0, 0xFFFFFFFF},
                 {0x10, 6, 0xFFFFFFFF},
                 {0x20, 0, 0xFFFFFFFF}};
  for (const auto &e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return bytes;
}

std::string acl_of(const std::string &path) {
  char bytes[512];
  ssize_t n = lgetxattr(path.c_str(), "system.posix_acl_access", bytes, sizeof bytes);
  return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : "";
}
// The ACL of an open file (a name through /proc/self/fd would be read as the link itself).
std::string acl_of(int fd) {
  char bytes[512];
  ssize_t n = fgetxattr(fd, "system.posix_acl_access", bytes, sizeof bytes);
  return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : "";
}
#if !SEASLAB_HAVE_LINUX_XATTR
// Whether an ACL (the xattr's bytes: a 4-byte version, then 8-byte entries of tag, permissions
// and id) lets a named user or group in: only through a mask that grants something.
bool acl_lets_others_in(const std::string &acl) {
  for (size_t at = 4; at + 8 <= acl.size(); at += 8) {
    const auto tag = static_cast<unsigned char>(acl[at]) | static_cast<unsigned char>(acl[at + 1])
                                                               << 8;
    const auto perm = static_cast<unsigned char>(acl[at + 2]);
    if (tag == 0x10) // ACL_MASK
      return perm != 0;
  }
  return false; // no mask: no named entries either
}
#endif

// Mode (setgid and sticky bits too), owner and group (as root) and ACL carried over; none of
// them, nor the umask's 0644, before the commit: the new file is 0600 until then. Without
// the xattrs the ACL cannot be read: the new file has the mode alone, and in a directory
// with a default ACL the entries it gives every new file, within the older file's group bits.
TEST_P(Commit, TheNewFileTakesTheOlderOnesAccessAndNoOtherBefore) {
  struct Row {
    mode_t mode;
    bool acl;
    bool default_acl = false; // the directory got a default ACL after the older file
  } rows[] = {{0604, false}, {02640, false}, {01600, false}, {0660, true}, {0640, false, true}};
  for (const Row &row : rows) {
    std::ofstream(dir / "out.dat") << "older";
    ASSERT_EQ(chmod((dir / "out.dat").c_str(), row.mode), 0);
    if (row.default_acl) {
      std::string acl = acl_bytes(); // user:nobody:rw-, mask rw-
      acl[4 + 8 * 4 + 2] = 5;        // other r-x
      if (setxattr(dir.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
        continue; // no ACLs on this file system
    }
    if (geteuid() == 0) {
      ASSERT_EQ(chown((dir / "out.dat").c_str(), 65534, 65534), 0);
    }
    if (row.acl) {
      const std::string acl = acl_bytes();
      if (setxattr((dir / "out.dat").c_str(), "system.posix_acl_access", acl.data(), acl.size(),
                   0) != 0)
        continue; // no ACLs on this file system
    }
    const std::string older_acl = acl_of(dir / "out.dat");
    const mode_t mask = umask(0222);
    auto r = std::make_unique<Replacement>(dir / "out.dat", resolve_place(dir / "out.dat"));
    UniqueFd fd = r->create();
    umask(mask);
    ASSERT_TRUE(fd);
    struct stat st;
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << row.mode;
#if SEASLAB_HAVE_LINUX_XATTR
    EXPECT_EQ(acl_of(fd.get()), "");
#else
    // The directory's default ACL gave the temporary its named entries; 0600 masks them all.
    EXPECT_FALSE(acl_lets_others_in(acl_of(fd.get()))) << std::oct << row.mode;
#endif
    fd.reset();
    commit_outputs({r.get()});
    ASSERT_EQ(stat((dir / "out.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.mode) << std::oct << row.mode;
    if (geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
#if SEASLAB_HAVE_LINUX_XATTR
    EXPECT_EQ(acl_of(dir / "out.dat"), older_acl) << std::oct << row.mode;
#else
    std::string inherited;
    if (row.default_acl) {
      inherited = acl_bytes();
      inherited[4 + 8 * 3 + 2] = static_cast<char>((row.mode >> 3) & 7); // mask: group bits
      inherited[4 + 8 * 4 + 2] = static_cast<char>(row.mode & 7);        // other
    }
    EXPECT_EQ(acl_of(dir / "out.dat"), inherited) << std::oct << row.mode;
#endif
    if (row.default_acl) {
      ASSERT_EQ(removexattr(dir.path().c_str(), "system.posix_acl_default"), 0);
    }
    r.reset();
    ASSERT_EQ(unlink((dir / "out.dat").c_str()), 0);
  }
}

// A new file gets what the shell's redirection gives it: 0666 less the umask.
TEST_P(Commit, ANewFileTakesTheUmask) {
  const mode_t mask = umask(027);
  auto r = prepared("new.dat", "new");
  umask(mask);
  commit_outputs({r.get()});
  struct stat st;
  ASSERT_EQ(stat((dir / "new.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// In a directory with a default ACL the new file is what the shell's redirection makes
// there: the mode and ACL of a file the kernel creates with 0666 beside it.
TEST_P(Commit, ANewFileInADirectoryWithADefaultAclIsAsTheShellMakesIt) {
  ASSERT_EQ(mkdir((dir / "shared").c_str(), 0775), 0);
  std::string acl = acl_bytes(); // group::---, user:nobody:rw-, mask rw-
  acl[4 + 8 * 4 + 2] = 5;        // other r-x
  if (setxattr((dir / "shared").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) !=
      0)
    GTEST_SKIP() << "no ACLs on this file system";
  const mode_t mask = umask(077); // counts for nothing under a default ACL
  UniqueFd shell(open((dir / "shared/shell.dat").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  auto r = prepared("shared/new.dat", "new");
  umask(mask);
  ASSERT_TRUE(shell);
  commit_outputs({r.get()});
  struct stat made, expected;
  ASSERT_EQ(stat((dir / "shared/new.dat").c_str(), &made), 0);
  ASSERT_EQ(stat((dir / "shared/shell.dat").c_str(), &expected), 0);
  EXPECT_EQ(made.st_mode & 07777, expected.st_mode & 07777);
  EXPECT_EQ(acl_of(dir / "shared/new.dat"), acl_of(dir / "shared/shell.dat"));
  EXPECT_NE(acl_of(dir / "shared/new.dat"), "");
}

INSTANTIATE_TEST_SUITE_P(
    OnEveryFileSystem, Commit,
    testing::Values(Fallback{"UnnamedAndExchange", {}},
                    Fallback{"NamedTemporaries", {.no_unnamed = true}},
                    Fallback{"NoExchange", {.no_exchange = true}},
                    Fallback{"NeitherOfThem", {.no_unnamed = true, .no_exchange = true}},
                    Fallback{"NoExchangeNorLinks",
                             {.no_unnamed = true, .no_exchange = true, .no_links = true}}),
    [](const testing::TestParamInfo<Fallback> &info) { return info.param.name; });

} // namespace
