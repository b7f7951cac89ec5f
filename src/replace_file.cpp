// Outputs written as temporaries and renamed into place: see replace_file.h.
#include "replace_file.h"

#include "fatal.h"
#include "file_identity.h"
#include "names.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>

namespace {

constexpr long kProcSuperMagic = 0x9fa0; // PROC_SUPER_MAGIC of linux/magic.h

// --- The seams ---

std::string random_temporary_name(const std::string &base) {
  static std::mt19937_64 generator(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Beside a name near the system's limit (a link's target may be up to 255 bytes) the
  // temporary takes a shorter part of it: the name is the run's own either way.
  constexpr size_t kAdded = 8; // the dot in front, the dot and six letters after
  std::string name = "." + base.substr(0, NAME_MAX - kAdded) + ".";
  for (int k = 0; k < 6; ++k)
    name += letters[generator() % (sizeof letters - 1)];
  return name;
}

TemporaryNameFunction temporary_name = random_temporary_name;
BeforeRenameHook before_rename = nullptr;

// --- The temporaries pending, for the exit and signal handlers: plain memory ---

enum PendingState : int { kFree = 0, kUnchecked = 1, kMade = 2 };

struct Pending {
  volatile std::sig_atomic_t state;
  int directory_fd;
  struct stat made; // the temporary the run made
  char name[NAME_MAX + 1];
};
std::array<Pending, 4> pending{};

// Removes a temporary whose name still leads to the file the run made; one whose making
// the library had not yet reported (kUnchecked) is the run's own if it is there at all.
void remove_one(Pending &slot) {
  if (slot.state == kFree)
    return;
  struct stat now;
  if (fstatat(slot.directory_fd, slot.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(now.st_mode) && (slot.state == kUnchecked || same_file(now, slot.made)))
    unlinkat(slot.directory_fd, slot.name, 0); // fstatat and unlinkat are async-signal-safe
  slot.state = kFree;
}

void remove_all() {
  for (Pending &slot : pending)
    remove_one(slot);
}

extern "C" void remove_all_at_exit() { remove_all(); }

// Besides those a user sends, the ones the system sends a run it ends: a reader of stdout
// that went away (SIGPIPE), the CPU limit (SIGXCPU), the alarm and user signals. SIGXFSZ is
// ignored by the driver, so that a write past ulimit -f fails with a line instead.
constexpr std::array<int, 10> kEndingSignals = {SIGHUP,  SIGINT,  SIGTERM, SIGQUIT, SIGPIPE,
                                                SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2};
// A crash leaves no temporary either.
constexpr std::array<int, 3> kCrashSignals = {SIGSEGV, SIGBUS, SIGABRT};
struct sigaction saved_ending[kEndingSignals.size()];
struct sigaction saved_crash[kCrashSignals.size()];

void put_back_and_raise(int signal_number) {
  for (size_t k = 0; k < kEndingSignals.size(); ++k)
    if (kEndingSignals[k] == signal_number)
      sigaction(signal_number, &saved_ending[k], nullptr);
  for (size_t k = 0; k < kCrashSignals.size(); ++k)
    if (kCrashSignals[k] == signal_number)
      sigaction(signal_number, &saved_crash[k], nullptr); // a sanitizer's handler, or SIG_DFL
  raise(signal_number);                                   // delivered once this handler returns
}

extern "C" void remove_all_on_signal(int signal_number) {
  int saved_errno = errno;
  remove_all();
  put_back_and_raise(signal_number);
  errno = saved_errno;
}

void watch_temporaries() {
  static bool watching = false;
  if (watching)
    return;
  if (std::atexit(remove_all_at_exit) != 0)
    fail("seaslab: cannot register the removal of a temporary file");
  watching = true;
  struct sigaction action {};
  action.sa_handler = remove_all_on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : kEndingSignals)
    sigaddset(&action.sa_mask, s);
  for (size_t k = 0; k < kEndingSignals.size(); ++k) {
    sigaction(kEndingSignals[k], nullptr, &saved_ending[k]);
    // A signal the caller ignores (nohup's SIGHUP) stays ignored: it ends nothing.
    if (saved_ending[k].sa_handler != SIG_IGN)
      sigaction(kEndingSignals[k], &action, nullptr);
  }
  for (size_t k = 0; k < kCrashSignals.size(); ++k) {
    sigaction(kCrashSignals[k], nullptr, &saved_crash[k]);
    if (saved_crash[k].sa_handler != SIG_IGN)
      sigaction(kCrashSignals[k], &action, nullptr);
  }
}

int take_slot(int directory_fd, const std::string &name) {
  if (name.size() > NAME_MAX)
    return -1;
  watch_temporaries();
  for (size_t k = 0; k < pending.size(); ++k)
    if (pending[k].state == kFree) {
      Pending &slot = pending[k];
      slot.directory_fd = directory_fd;
      std::memcpy(slot.name, name.c_str(), name.size() + 1);
      slot.state = kUnchecked;
      return static_cast<int>(k);
    }
  return -1;
}

bool on_proc(const std::string &directory) {
  struct statfs fs;
  return statfs(directory.c_str(), &fs) == 0 && fs.f_type == kProcSuperMagic;
}

// Whether the file at `path` (not followed) is the root of a mount. statx says so where the
// kernel knows (5.8 on); else a device other than its directory's tells it.
bool mount_point(const std::string &path, const struct stat &st) {
#ifdef STATX_ATTR_MOUNT_ROOT
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
  struct stat directory;
  return stat(split_place(path).directory.c_str(), &directory) == 0 &&
         directory.st_dev != st.st_dev;
}

} // namespace

Place split_place(const std::string &name) {
  size_t slash = name.find_last_of('/');
  if (slash == std::string::npos)
    return {".", name};
  size_t end = name.find_last_not_of('/', slash);
  std::string directory = end == std::string::npos ? "/" : name.substr(0, end + 1);
  return {directory, name.substr(slash + 1)};
}

Followed follow_links(const std::string &name) {
  Followed f;
  f.name = name;
  for (int links = 0;; ++links) {
    struct stat st;
    if (lstat(f.name.c_str(), &st) != 0) {
      f.error = errno;
      return f;
    }
    if (!S_ISLNK(st.st_mode)) {
      f.st = st;
      return f;
    }
    const Place place = split_place(f.name);
    // The links of /proc lead to an open file, not to a name: /dev/stdout is the console.
    if (on_proc(place.directory)) {
      f.proc_link = true;
      return f;
    }
    if (links == 40) {
      f.error = ELOOP;
      return f;
    }
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t length = readlink(f.name.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) {
      f.error = length < 0 ? errno : ENAMETOOLONG;
      return f;
    }
    target.resize(static_cast<size_t>(length));
    // A relative target is looked up from the link's directory.
    const bool bare = place.directory == "." && f.name.find('/') == std::string::npos;
    f.name = target.starts_with('/') || bare ? target : place.directory + "/" + target;
  }
}

Resolved resolve_place(const std::string &name) {
  Resolved r;
  const Followed f = follow_links(name);
  r.place = split_place(f.name);
  if (r.place.base.empty() || r.place.base == "." || r.place.base == "..") {
    r.error = f.name.empty() ? ENOENT : EISDIR;
    return r;
  }
  if (f.proc_link) {
    r.direct = true;
    return r;
  }
  if (f.error == ENOENT) {
    struct stat directory;
    if (stat(r.place.directory.c_str(), &directory) != 0) {
      r.error = errno;
      return r;
    }
    if (!S_ISDIR(directory.st_mode)) {
      r.error = ENOTDIR;
      return r;
    }
    return r; // a new file
  }
  if (f.error != 0) {
    r.error = f.error;
    return r;
  }
  r.exists = true;
  r.older = f.st;
  r.direct = !S_ISREG(f.st.st_mode);
  // A file bound onto its name (a container's volume of one file) is a mount point: the
  // rename at the end would fail with EBUSY after the whole run, one output perhaps
  // already replaced. Refused before any file is touched.
  if (!r.direct && mount_point(f.name, f.st))
    r.error = EBUSY;
  return r;
}

void set_replacement_seams(TemporaryNameFunction name, BeforeRenameHook hook) {
  temporary_name = name != nullptr ? name : random_temporary_name;
  before_rename = hook;
}

void hold_ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kEndingSignals)
    sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void remove_pending_temporaries() { remove_all(); }

Replacement::Replacement(std::string shown, const Resolved &resolved)
    : shown_(std::move(shown)), resolved_(resolved) {
  // O_PATH: the directory is only looked up in and renamed in, never read, so one others
  // may write and search but not list (a drop box, mode 0733) takes the outputs too.
  directory_.reset(open(resolved_.place.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory_)
    error_ = errno;
}

Replacement::~Replacement() {
  if (slot_ >= 0)
    remove_one(pending[static_cast<size_t>(slot_)]);
}

std::string Replacement::next_name() { return temporary_name(resolved_.place.base); }

std::string Replacement::reserve(const std::string &name) {
  slot_ = take_slot(directory_.get(), name);
  if (slot_ < 0) {
    error_ = ENAMETOOLONG;
    return "";
  }
  // The library takes a path: this one leads through the directory opened here.
  return "/proc/self/fd/" + std::to_string(directory_.get()) + "/" + name;
}

void Replacement::release() {
  if (slot_ >= 0)
    pending[static_cast<size_t>(slot_)].state = kFree;
  slot_ = -1;
}

void Replacement::remove_unchecked() {
  if (slot_ >= 0)
    remove_one(pending[static_cast<size_t>(slot_)]);
  slot_ = -1;
}

bool Replacement::adopt(const std::string &name) {
  UniqueFd fd(openat(directory_.get(), name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat made;
  if (slot_ < 0 || !fd || fstat(fd.get(), &made) != 0 || !S_ISREG(made.st_mode)) {
    error_ = slot_ < 0 ? ENAMETOOLONG : errno;
    remove_unchecked();
    return false;
  }
  if (resolved_.exists && fchmod(fd.get(), resolved_.older.st_mode & 07777) != 0) {
    error_ = errno;
    remove_unchecked();
    return false;
  }
  Pending &slot = pending[static_cast<size_t>(slot_)];
  slot.made = made;
  slot.state = kMade;
  temporary_ = name;
  return true;
}

UniqueFd Replacement::create() {
  UniqueFd fd;
  if (error_ != 0)
    return fd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = next_name();
    if (reserve(name).empty())
      return fd;
    // Exclusive and never through a link: nothing that appears under the name is touched.
    fd.reset(openat(directory_.get(), name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) {
      int reason = errno;
      release(); // not ours
      if (reason == EEXIST)
        continue;
      error_ = reason;
      return fd;
    }
    struct stat made;
    if (fstat(fd.get(), &made) != 0 ||
        (resolved_.exists && fchmod(fd.get(), resolved_.older.st_mode & 07777) != 0)) {
      error_ = errno;
      remove_unchecked();
      return UniqueFd();
    }
    Pending &slot = pending[static_cast<size_t>(slot_)];
    slot.made = made;
    slot.state = kMade;
    temporary_ = name;
    return fd;
  }
  error_ = EEXIST;
  return fd;
}

struct stat Replacement::made() const {
  struct stat st {};
  if (slot_ >= 0)
    st = pending[static_cast<size_t>(slot_)].made;
  return st;
}

std::string Replacement::shown_temporary() const {
  const std::string &directory = resolved_.place.directory;
  return (directory == "/" ? "" : directory) + "/" + temporary_;
}

void Replacement::commit() {
  hold_ending_signals();
  if (before_rename != nullptr)
    before_rename(directory_.get(), temporary_);
  Pending &slot = pending[static_cast<size_t>(slot_)];
  // Only the file this run made goes into place.
  struct stat now;
  if (fstatat(directory_.get(), temporary_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(now.st_mode) || !same_file(now, slot.made)) {
    remove_one(slot);
    slot_ = -1;
    fail("seaslab: " + shown_name(shown_) + ": the temporary file " +
         shown_name(shown_temporary()) + " was replaced");
  }
  if (renameat(directory_.get(), temporary_.c_str(), directory_.get(),
               resolved_.place.base.c_str()) != 0) {
    int error = errno;
    remove_one(slot);
    slot_ = -1;
    fail("seaslab: cannot rename " + shown_name(shown_temporary()) + " to " + shown_name(shown_) +
         ": " + std::strerror(error));
  }
  slot.state = kFree;
  slot_ = -1;
}
