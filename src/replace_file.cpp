// Outputs written as temporaries and committed as one unit: see replace_file.h.
#include "replace_file.h"

#include "classic_check.h"
#include "fatal.h"
#include "file_identity.h"
#include "names.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#if SEASLAB_HAVE_PROC
#include <sys/statfs.h>
#endif
#if SEASLAB_HAVE_LINUX_XATTR
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

#if SEASLAB_HAVE_PROC
constexpr long kProcSuperMagic = 0x9fa0; // PROC_SUPER_MAGIC of linux/magic.h
#endif
#if SEASLAB_HAVE_LINUX_XATTR
constexpr const char *kAclXattr = "system.posix_acl_access";
#endif

// One past the highest signal number.
#if defined(_NSIG)
constexpr int kSignalLimit = _NSIG;
#elif defined(NSIG)
constexpr int kSignalLimit = NSIG;
#else
constexpr int kSignalLimit = 129;
#endif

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
CommitSeams commit_seams;

// --- The temporaries pending, for the exit and signal handlers: plain memory ---

// taken: 0 free, 1 the name holds `file`, 2 the run is creating it (O_EXCL): whatever
// regular file is there is the run's own.
struct Pending {
  volatile std::sig_atomic_t taken;
  int directory_fd;
  struct stat file; // what the name holds: the run's file, or the older one swapped out
  char name[NAME_MAX + 1];
};
std::array<Pending, 8> pending{};

// Removes a temporary whose name still leads to the file it should hold.
void remove_one(Pending &slot) {
  if (slot.taken == 0)
    return;
  struct stat now;
  if (fstatat(slot.directory_fd, slot.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(now.st_mode) && (slot.taken == 2 || same_file(now, slot.file)))
    unlinkat(slot.directory_fd, slot.name, 0); // fstatat and unlinkat are async-signal-safe
  slot.taken = 0;
}

void remove_all() {
  for (Pending &slot : pending)
    remove_one(slot);
}

extern "C" void remove_all_at_exit() { remove_all(); }

// Every signal whose default action ends the process, SIGKILL and SIGSTOP aside (they cannot
// be caught): the ones a user sends, the ones the system sends a run it ends (SIGPIPE,
// SIGXCPU, the timers), and the crashes. SIGXFSZ is ignored by the driver, so that a write
// past ulimit -f fails with a line instead.
std::vector<int> ending_signals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                              SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                              SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS};
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGLOST
  if (SIGLOST != SIGPWR)
    signals.push_back(SIGLOST);
#endif
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
    signals.push_back(s);
#endif
  return signals;
}

struct sigaction saved_actions[kSignalLimit];

extern "C" void remove_all_on_signal(int signal_number) {
  int saved_errno = errno;
  remove_all();
  // The caller's action (a sanitizer's handler, or SIG_DFL) takes the signal once this
  // handler returns.
  sigaction(signal_number, &saved_actions[signal_number], nullptr);
  raise(signal_number);
  errno = saved_errno;
}

void watch_temporaries() {
  static bool watching = false;
  if (watching)
    return;
  if (std::atexit(remove_all_at_exit) != 0)
    fatal("cannot register the removal of a temporary file");
  watching = true;
  struct sigaction action {};
  action.sa_handler = remove_all_on_signal;
  sigfillset(&action.sa_mask);
  for (int s : ending_signals()) {
    if (s <= 0 || s >= kSignalLimit || sigaction(s, nullptr, &saved_actions[s]) != 0)
      continue;
    // A signal the caller ignores (nohup's SIGHUP) stays ignored: it ends nothing.
    if (saved_actions[s].sa_handler != SIG_IGN)
      sigaction(s, &action, nullptr);
  }
}

#if SEASLAB_HAVE_PROC
bool on_proc(const std::string &directory) {
  struct statfs fs;
  return statfs(directory.c_str(), &fs) == 0 && fs.f_type == kProcSuperMagic;
}
#endif

// Whether the file at `path` (not followed) is the root of a mount. statx says so where the
// kernel knows (5.8 on); else a device other than its directory's tells it.
bool mount_point(const std::string &path, const struct stat &st) {
#if SEASLAB_HAVE_STATX && defined(STATX_ATTR_MOUNT_ROOT)
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
  struct stat directory;
  return stat(split_place(path).directory.c_str(), &directory) == 0 &&
         directory.st_dev != st.st_dev;
}

std::string joined(const Place &place) {
  return (place.directory == "/" ? "" : place.directory) + "/" + place.base;
}

// The descriptor of this process that a name stopped at (/proc/self/fd/N, /dev/fd/N,
// /proc/thread-self/fd/N, /proc/PID/fd/N of this PID), open or not; -1 for any other name.
int descriptor_named(const std::string &name) {
  const Place place = split_place(name);
  if (place.base.empty() || place.base.size() > 9 ||
      place.base.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  struct stat directory, own;
  if (stat(place.directory.c_str(), &directory) != 0)
    return -1;
  const int fd = std::atoi(place.base.c_str());
#if SEASLAB_HAVE_PROC
  for (const char *fds : {"/proc/self/fd", "/proc/thread-self/fd"})
#else
  // The BSDs' and macOS's directory of the process's own descriptors; on Linux a link to
  // the kernel's, so that the names under it are recognised too.
  for (const char *fds : {"/dev/fd"})
#endif
    if (stat(fds, &own) == 0 && same_file(own, directory))
      return fd;
#if !SEASLAB_HAVE_PROC
  // Where there is no /dev/fd, a link named N that leads to what descriptor N holds is that
  // descriptor's (the kernel's links of a process's descriptors).
  struct stat link, named, held;
  if (lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && stat(name.c_str(), &named) == 0 &&
      fstat(fd, &held) == 0 && same_file(named, held))
    return fd;
#endif
  return -1;
}

// The descriptor of this process that a directory of `name` is reached through
// (/dev/fd/N/x.dat, /proc/self/fd/N/sub/x.dat, a link to /dev/fd/N followed by /x.dat), or -1.
int descriptor_on_the_way(const std::string &directory) {
  for (size_t end = directory.find('/', 1);; end = directory.find('/', end + 1)) {
    const std::string prefix = directory.substr(0, end);
    if (!prefix.empty())
      if (int fd = descriptor_named(follow_links(prefix).name); fd >= 0)
        return fd;
    if (end == std::string::npos)
      return -1;
  }
}

// Whether a directory of `directory` is reached through a link that the kernel's
// protected_symlinks rule refuses (a planted /tmp/dir -> /etc): the rule holds for every link
// of a path, not only the last.
bool protected_link_on_the_way(const std::string &directory) {
  for (size_t end = directory.find('/', 1);; end = directory.find('/', end + 1)) {
    const std::string prefix = directory.substr(0, end);
    if (!prefix.empty() && follow_links(prefix).protected_link)
      return true;
    if (end == std::string::npos)
      return false;
  }
}

std::vector<int> claimed_descriptors;

// The standard descriptors the caller closed: the driver put /dev/null on them, which is no
// output a name of the caller's can mean.
bool closed_at_start[3] = {};

bool open_at_start(int fd) {
  return !(fd >= 0 && fd <= 2 && closed_at_start[fd]) && fcntl(fd, F_GETFD) != -1;
}

bool claimed(int fd) {
  return std::find(claimed_descriptors.begin(), claimed_descriptors.end(), fd) !=
         claimed_descriptors.end();
}

bool in_my_groups(gid_t gid) {
  if (gid == getegid())
    return true;
  gid_t groups[NGROUPS_MAX + 1];
  int count = getgroups(NGROUPS_MAX + 1, groups);
  for (int k = 0; k < count; ++k)
    if (groups[k] == gid)
      return true;
  return false;
}

// The compact file's data variables: a file that holds one is the source data of a run.
std::string compact_variable(int fd) {
  std::vector<std::uint8_t> bytes(4096);
  for (;;) {
    ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
    if (got < 4)
      return "";
    std::span<const std::uint8_t> view(bytes.data(), static_cast<size_t>(got));
    if (!has_classic_magic(view))
      return "";
    ParsedHeader parsed = parse_classic_header(view);
    if (parsed.status == HeaderStatus::complete) {
      for (const ClassicVariable &v : parsed.header.variables)
        if (v.name == "clm" || v.name == "anom")
          return v.name;
      return "";
    }
    if (parsed.status != HeaderStatus::incomplete || static_cast<size_t>(got) < bytes.size() ||
        bytes.size() >= (std::uint64_t{1} << 24))
      return "";
    bytes.resize(bytes.size() * 4);
  }
}

#if SEASLAB_HAVE_LINUX_XATTR
// The permission bits a default ACL gives a new file (its owner, mask or else owning group,
// and other entries), or -1 where the directory has none.
int mode_of_default_acl(const std::string &directory) {
  unsigned char bytes[4096];
  ssize_t size = getxattr(directory.c_str(), "system.posix_acl_default", bytes, sizeof bytes);
  constexpr size_t kHeader = 4, kEntry = 8;
  if (size < static_cast<ssize_t>(kHeader) || (static_cast<size_t>(size) - kHeader) % kEntry != 0)
    return -1;
  auto u16 = [&](size_t at) { return static_cast<unsigned>(bytes[at] | bytes[at + 1] << 8); };
  int owner = -1, group = -1, mask = -1, other = -1;
  for (size_t at = kHeader; at < static_cast<size_t>(size); at += kEntry) {
    const int perm = static_cast<int>(u16(at + 2) & 7);
    switch (u16(at)) { // the kernel's tags, little-endian on every host
    case 0x01: owner = perm; break;
    case 0x04: group = perm; break;
    case 0x10: mask = perm; break;
    case 0x20: other = perm; break;
    default: break;
    }
  }
  if (owner < 0 || group < 0 || other < 0)
    return -1;
  return owner << 6 | (mask >= 0 ? mask : group) << 3 | other;
}
#endif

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
    // Without /proc, a link that names a descriptor is where the run stops.
#if SEASLAB_HAVE_PROC
    if (on_proc(place.directory)) {
#else
    if (descriptor_named(f.name) >= 0) {
#endif
      f.proc_link = true;
      return f;
    }
    // The kernel's protected_symlinks: in a sticky directory that others may write, only a
    // link of the follower or of the directory's owner is followed. Applied here whatever
    // the sysctl says, since the program follows the links itself.
    struct stat directory;
    if (stat(place.directory.c_str(), &directory) == 0 && (directory.st_mode & S_ISVTX) &&
        (directory.st_mode & S_IWOTH) && st.st_uid != geteuid() && st.st_uid != directory.st_uid) {
      f.error = EACCES;
      f.protected_link = true;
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
  if (f.protected_link || protected_link_on_the_way(r.place.directory)) {
    r.error = EACCES;
    r.why = "a link in a sticky directory that others may write, owned by neither this user "
            "nor the directory's owner, is not followed";
    return r;
  }
  if (r.place.base.empty() || r.place.base == "." || r.place.base == "..") {
    r.error = f.name.empty() ? ENOENT : EISDIR;
    return r;
  }
  // A descriptor of the run is the one it inherited, never one of its own files.
  if (int fd = descriptor_named(f.name); fd >= 0) {
    r.direct = true;
    if (claimed(fd))
      r.inherited = fd;
    else {
      r.error = EBADF;
      r.why = "descriptor " + std::to_string(fd) + " is not open";
    }
    return r;
  }
  if (f.proc_link) {
    r.direct = true;
    r.proc_link = true;
    return r;
  }
  if (int fd = descriptor_on_the_way(r.place.directory); fd >= 0 && !claimed(fd)) {
    r.error = EBADF;
    r.why = "descriptor " + std::to_string(fd) + " is not open";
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

void note_closed_at_start(int fd) {
  if (fd >= 0 && fd <= 2)
    closed_at_start[fd] = true;
}

void claim_inherited_outputs(std::initializer_list<const std::string *> names) {
  for (const std::string *name : names) {
    if (name->empty())
      continue;
    const Followed f = follow_links(*name);
    // A directory reached through a descriptor: the one inherited, which must be open.
    if (int fd = descriptor_on_the_way(split_place(f.name).directory); fd >= 0) {
      if (!open_at_start(fd))
        fatal("output file " + shown_name(*name) + " names descriptor " + std::to_string(fd) +
              ", which is not open");
      if (!claimed(fd))
        claimed_descriptors.push_back(fd);
    }
    const int fd = descriptor_named(f.name);
    if (fd < 0)
      continue;
    int flags = open_at_start(fd) ? fcntl(fd, F_GETFL) : -1;
    if (flags == -1)
      fatal("output file " + shown_name(*name) + " names descriptor " + std::to_string(fd) +
            ", which is not open");
    if ((flags & O_ACCMODE) == O_RDONLY)
      fatal("output file " + shown_name(*name) + " names descriptor " + std::to_string(fd) +
            ", which is not open for writing");
    if (!claimed(fd))
      claimed_descriptors.push_back(fd);
  }
}

std::string commit_refusal(const std::string &shown, const Resolved &resolved) {
  if (resolved.error != 0 || !resolved.exists || resolved.direct)
    return "";
  const std::string path = joined(resolved.place);
  const struct stat &older = resolved.older;
  UniqueFd in(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (in && fstat(in.get(), &st) == 0 && same_file(st, older))
    if (std::string variable = compact_variable(in.get()); !variable.empty())
      return "output file " + shown_name(shown) + " is a compact file (it holds \"" + variable +
             "\"), which the run would replace: name another file";
  const uid_t user = geteuid();
  struct stat directory;
  if (stat(resolved.place.directory.c_str(), &directory) != 0)
    return "";
  // A rename over another's file in a sticky directory fails with EPERM, and only after the
  // whole run.
  if ((directory.st_mode & S_ISVTX) && user != 0 && older.st_uid != user &&
      directory.st_uid != user)
    return "cannot replace " + shown_name(shown) + ": it is another user's file in " +
           shown_name(resolved.place.directory) +
           ", a sticky directory, where only its owner may replace it";
  // The new file is this user's; where the older one's owner or group cannot be given to it,
  // the new owner or group may not gain access the older file did not give them.
  const mode_t mode = older.st_mode & 07777;
  if (user != 0 && older.st_gid != getegid() && !in_my_groups(older.st_gid) && (mode & 070)) {
    const gid_t group = (directory.st_mode & S_ISGID) ? directory.st_gid : getegid();
    if (group != older.st_gid)
      return "cannot replace " + shown_name(shown) + ": the new file would belong to " + "group " +
             std::to_string(group) + ", not to the older file's group " +
             std::to_string(older.st_gid) + ", and give it access the older file did not";
  }
  if (user != 0 && older.st_uid != user) {
    const struct {
      mode_t bit;
      int how;
    } rights[] = {{S_IRUSR, R_OK}, {S_IWUSR, W_OK}, {S_IXUSR, X_OK}};
    for (const auto &right : rights)
      if ((mode & right.bit) && faccessat(AT_FDCWD, path.c_str(), right.how, AT_EACCESS) != 0)
        return "cannot replace " + shown_name(shown) +
               ": the new file would be this user's, with access to it that the older file, "
               "another user's, did not give";
  }
  return "";
}

void set_replacement_seams(TemporaryNameFunction name, BeforeRenameHook hook) {
  temporary_name = name != nullptr ? name : random_temporary_name;
  before_rename = hook;
}

void set_commit_seams(const CommitSeams &seams) { commit_seams = seams; }

void hold_ending_signals() {
  sigset_t set;
  sigfillset(&set);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void remove_pending_temporaries() { remove_all(); }

Replacement::Replacement(std::string shown, const Resolved &resolved)
    : shown_(std::move(shown)), resolved_(resolved) {
  // O_PATH: the directory is only looked up in and renamed in, never read, so one others
  // may write and search but not list (a drop box, mode 0733) takes the outputs too.
  // O_SEARCH, where the system has it, is POSIX's word for the same.
#if SEASLAB_HAVE_O_PATH
  constexpr int kLookUpOnly = O_PATH;
#elif defined(O_SEARCH)
  constexpr int kLookUpOnly = O_SEARCH;
#else
  constexpr int kLookUpOnly = O_RDONLY;
#endif
  directory_.reset(open(resolved_.place.directory.c_str(), kLookUpOnly | O_DIRECTORY | O_CLOEXEC));
  if (!directory_ || fstat(directory_.get(), &directory_st_) != 0) {
    error_ = errno;
    return;
  }
  if (resolved_.exists) {
    mode_ = resolved_.older.st_mode & 07777;
#if SEASLAB_HAVE_LINUX_XATTR
    std::string acl(256, '\0');
    const std::string path = joined(resolved_.place);
    for (;;) {
      ssize_t size = lgetxattr(path.c_str(), kAclXattr, acl.data(), acl.size());
      if (size >= 0) {
        acl_.assign(acl.data(), static_cast<size_t>(size));
        break;
      }
      if (errno != ERANGE)
        break; // none there, or a file system without ACLs
      acl.resize(acl.size() * 4);
    }
#endif
  } else {
    const mode_t mask = umask(0); // the run's one thread; given back at once
    umask(mask);
    // What the shell's redirection gives a new file: 0666 less the umask, or, in a directory
    // with a default ACL, 0666 within that ACL (the umask then counts for nothing). The new
    // file took the ACL's named entries at its creation.
#if SEASLAB_HAVE_LINUX_XATTR
    const int from_acl = mode_of_default_acl(resolved_.place.directory);
#else
    // The ACL cannot be read: the system itself says, by the mode it gives an empty file
    // made as the shell makes one and removed at once.
    const int from_acl = mode_of_a_new_file();
#endif
    mode_ = from_acl >= 0 ? 0666 & static_cast<mode_t>(from_acl) : 0666 & ~mask;
  }
}

int Replacement::mode_of_a_new_file() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Not the seam's name: the tests' pinned names are the temporaries'.
    if (!take_slot(random_temporary_name(resolved_.place.base)))
      return -1;
    const Pending &slot = pending[static_cast<size_t>(slot_)];
    UniqueFd probe(openat(directory_.get(), slot.name,
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
    if (!probe) {
      const int reason = errno;
      pending[static_cast<size_t>(slot_)].taken = 0; // not ours
      slot_ = -1;
      if (reason == EEXIST)
        continue;
      return -1;
    }
    struct stat st;
    const bool seen = fstat(probe.get(), &st) == 0;
    free_slot(); // the name holds what the run made (taken 2): it goes
    return seen ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  return -1;
}

Replacement::~Replacement() { free_slot(); }

std::string Replacement::next_name() { return temporary_name(resolved_.place.base); }

bool Replacement::take_slot(const std::string &name) {
  if (name.size() > NAME_MAX)
    return false;
  watch_temporaries();
  for (size_t k = 0; k < pending.size(); ++k)
    if (pending[k].taken == 0) {
      Pending &slot = pending[k];
      slot.directory_fd = directory_.get();
      std::memcpy(slot.name, name.c_str(), name.size() + 1);
      slot.taken = 2; // a signal from here on removes what the creation makes
      slot_ = static_cast<int>(k);
      return true;
    }
  return false;
}

// Removes what the slot names, if it still holds the file it should.
void Replacement::free_slot() {
  if (slot_ >= 0)
    remove_one(pending[static_cast<size_t>(slot_)]);
  slot_ = -1;
}

UniqueFd Replacement::create() { return make(false); }
UniqueFd Replacement::create_named() { return make(true); }

UniqueFd Replacement::make(bool named) {
  UniqueFd fd;
  if (error_ != 0)
    return fd;
  watch_temporaries();
#if SEASLAB_HAVE_O_TMPFILE && (SEASLAB_HAVE_PROC || SEASLAB_HAVE_AT_EMPTY_PATH)
  if (!named && !commit_seams.no_unnamed) {
    fd.reset(openat(directory_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      error_ = errno;
      return fd;
    }
    unnamed_ = static_cast<bool>(fd);
  }
#else
  // Every temporary has a name.
  (void)named;
#endif
  for (int attempt = 0; !fd && attempt < 100; ++attempt) {
    std::string name = next_name();
    if (!take_slot(name)) {
      error_ = ENAMETOOLONG;
      return fd;
    }
    // Exclusive and never through a link: nothing that appears under the name is touched.
    fd.reset(openat(directory_.get(), name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
      int reason = errno;
      pending[static_cast<size_t>(slot_)].taken = 0; // not ours
      slot_ = -1;
      if (reason == EEXIST)
        continue;
      error_ = reason;
      return fd;
    }
    temporary_ = name;
  }
  if (!fd) {
    error_ = EEXIST;
    return fd;
  }
  // Whatever the umask left (222 leaves 0400), the run and its library may write it, and no
  // one else may open it.
  // A directory's default ACL gave the temporary named entries at its creation; an older
  // file without an ACL gave no one but its owner, group and others access, so neither does
  // the new one.
#if SEASLAB_HAVE_LINUX_XATTR
  const bool acl_dropped = !resolved_.exists || !acl_.empty() ||
                           fremovexattr(fd.get(), kAclXattr) == 0 || errno == ENODATA ||
                           errno == ENOTSUP || errno == EOPNOTSUPP;
#else
  const bool acl_dropped = true; // no ACL can be read or removed: the mode alone counts
#endif
  if (!acl_dropped || fchmod(fd.get(), 0600) != 0 || fstat(fd.get(), &made_) != 0) {
    error_ = errno;
    free_slot();
    return UniqueFd();
  }
  if (slot_ >= 0) {
    pending[static_cast<size_t>(slot_)].file = made_;
    pending[static_cast<size_t>(slot_)].taken = 1;
  }
  file_.reset(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!file_) {
    error_ = errno;
    free_slot();
    return UniqueFd();
  }
  return fd;
}

std::string Replacement::path() const {
#if !SEASLAB_HAVE_PROC
  // By its name in the directory: the name leads to the file made (checked here, and by the
  // caller once the library has opened it), or the run goes no further.
  struct stat now;
  if (fstatat(directory_.get(), temporary_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(now.st_mode) || !same_file(now, made_))
    return "";
  // A relative name begins with "./": the library reads "file:/x" as a URL, and drops the
  // blanks a name begins with.
  const std::string &directory = resolved_.place.directory;
  return (directory.starts_with('/') ? "" : "./") + shown_temporary();
#else
  const std::string own = "/proc/self/fd/" + std::to_string(file_.get());
  char target[PATH_MAX + 1];
  const ssize_t length = readlink(own.c_str(), target, PATH_MAX);
  struct stat st;
  if (length > 0 && target[0] == '/') {
    target[length] = '\0';
    if (stat(target, &st) == 0 && same_file(st, made_))
      return own;
  }
  return "/proc/self/fd/" + std::to_string(directory_.get()) + "/" + temporary_;
#endif
}

void Replacement::check_named_temporary(bool written) const {
  if (commit_seams.library_opened != nullptr)
    commit_seams.library_opened(directory_.get(), temporary_);
  struct stat now;
  if (fstatat(directory_.get(), temporary_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(now.st_mode) || !same_file(now, made_) || (written && now.st_size == 0))
    fatal(shown_name(shown_) + ": the temporary file " + shown_name(shown_temporary()) +
          " was replaced");
}

std::string Replacement::shown_temporary() const {
  const std::string &directory = resolved_.place.directory;
  return (directory == "/" ? "" : directory) + "/" + temporary_;
}

void Replacement::commit() { commit_outputs({this}); }

namespace {

// A step of the commit done, for its undoing.
enum class Step { exchanged, placed_new, renamed, renamed_with_backup, renamed_aside };

struct Done {
  Replacement *output;
  Step step;
  int backup = -1;   // the pending slot of the older file's second name
  std::string aside; // renamed_aside: the name the older file was moved to
};

// Where the file system takes no second name, moves the older file `base` to a fresh name so
// that a failing later step can put it back; the name, or empty where it could not be moved.
// No exit handler removes it: until the commit is done it may be the one copy of the older
// file.
std::string move_older_aside(int directory_fd, const std::string &base, const struct stat &older,
                             TemporaryNameFunction name_of) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = name_of(base);
    struct stat st;
    if (name.size() > NAME_MAX)
      return "";
    if (fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
      continue;
    if (fstatat(directory_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(st, older) ||
        renameat(directory_fd, base.c_str(), directory_fd, name.c_str()) != 0)
      return "";
    return name;
  }
  return "";
}

// linkat within one directory, or EPERM where the tests' seam stands for a file system
// without links.
int link_in(int directory_fd, const char *from, const char *to) {
  if (commit_seams.no_links) {
    errno = EPERM;
    return -1;
  }
  return linkat(directory_fd, from, directory_fd, to, 0);
}

// Gives the older file `base` a second name (a hard link), so that a plain rename over it can
// be undone; the slot that holds the name (its removal at the exit leaves the older file
// where the rename put it back), or -1 where the file system takes no links.
int keep_older(int directory_fd, const std::string &base, const struct stat &older,
               TemporaryNameFunction name_of) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = name_of(base);
    if (name.size() > NAME_MAX)
      return -1;
    size_t k = 0;
    while (k < pending.size() && pending[k].taken != 0)
      ++k;
    if (k == pending.size())
      return -1;
    if (link_in(directory_fd, base.c_str(), name.c_str()) != 0) {
      if (errno == EEXIST)
        continue;
      return -1;
    }
    Pending &slot = pending[k];
    slot.directory_fd = directory_fd;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.file = older;
    slot.taken = 1;
    return static_cast<int>(k);
  }
  return -1;
}

} // namespace

void Replacement::set_attributes() {
  auto fail_here = [&](const char *what) {
    fatal("cannot give the new " + shown_name(shown_) + " its " + what + ": " +
          std::strerror(errno));
  };
  const struct stat &older = resolved_.older;
  if (resolved_.exists && (older.st_uid != made_.st_uid || older.st_gid != made_.st_gid)) {
    // Root gives the owner back too; a user the group where a member of it. Where neither
    // may be given, commit_refusal has refused what would widen access.
    const uid_t owner = geteuid() == 0 ? older.st_uid : static_cast<uid_t>(-1);
    if (fchown(file_.get(), owner, older.st_gid) != 0 && errno != EPERM)
      fail_here("owner");
  }
  // After the owner: a change of owner drops the setgid bit.
  if (fchmod(file_.get(), mode_) != 0)
    fail_here("mode");
#if SEASLAB_HAVE_LINUX_XATTR
  if (!acl_.empty() && fsetxattr(file_.get(), kAclXattr, acl_.data(), acl_.size(), 0) != 0)
    fail_here("access control list");
#endif
}

void Replacement::give_name() {
  if (!unnamed_)
    return;
#if SEASLAB_HAVE_O_TMPFILE && (SEASLAB_HAVE_PROC || SEASLAB_HAVE_AT_EMPTY_PATH)
#if SEASLAB_HAVE_PROC
  const std::string through = "/proc/self/fd/" + std::to_string(file_.get());
#endif
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = next_name();
    if (!take_slot(name))
      fatal("cannot name the new " + shown_name(shown_) + ": " + std::strerror(ENAMETOOLONG));
#if SEASLAB_HAVE_PROC
    int linked =
        linkat(AT_FDCWD, through.c_str(), directory_.get(), name.c_str(), AT_SYMLINK_FOLLOW);
#else
    int linked = -1;
    errno = ENOENT;
#endif
#if SEASLAB_HAVE_AT_EMPTY_PATH
    if (linked != 0 && errno != EEXIST)
      linked = linkat(file_.get(), "", directory_.get(), name.c_str(), AT_EMPTY_PATH);
#endif
    if (linked != 0) {
      int reason = errno;
      pending[static_cast<size_t>(slot_)].taken = 0;
      slot_ = -1;
      if (reason == EEXIST)
        continue;
      fatal("cannot name the new " + shown_name(shown_) + " in " +
            shown_name(resolved_.place.directory) + ": " + std::strerror(reason));
    }
    temporary_ = name;
    pending[static_cast<size_t>(slot_)].file = made_;
    pending[static_cast<size_t>(slot_)].taken = 1;
    return;
  }
  fatal("cannot name the new " + shown_name(shown_) + ": " + std::strerror(EEXIST));
#endif
}

void Replacement::check_unchanged() {
  // Only the file this run made goes into place.
  struct stat now;
  if (fstatat(directory_.get(), temporary_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(now.st_mode) || !same_file(now, made_))
    fatal("" + shown_name(shown_) + ": the temporary file " + shown_name(shown_temporary()) +
          " was replaced");
  // And only over the older file the run checked at its start.
  const bool there =
      fstatat(directory_.get(), resolved_.place.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  const struct stat &older = resolved_.older;
  const bool same =
      resolved_.exists ? there && same_version(now, older) : !there && errno == ENOENT;
  if (!same)
    fatal("" + shown_name(shown_) +
          " changed while the run was writing (another run?): no output was put in place");
}

void commit_outputs(const std::vector<Replacement *> &outputs) {
  // A lock on each directory (on the older file where the directory may not be read), taken
  // in one order, so that a second run writing the same outputs waits here for this one.
  std::vector<std::pair<struct stat, Replacement *>> places;
  for (Replacement *r : outputs)
    places.push_back({r->directory_st_, r});
  std::sort(places.begin(), places.end(), [](const auto &a, const auto &b) {
    return a.first.st_dev != b.first.st_dev ? a.first.st_dev < b.first.st_dev
                                            : a.first.st_ino < b.first.st_ino;
  });
  std::vector<UniqueFd> locks;
  for (size_t k = 0; k < places.size(); ++k) {
    if (k > 0 && same_file(places[k].first, places[k - 1].first))
      continue;
    Replacement *r = places[k].second;
    UniqueFd lock(openat(r->directory_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock && r->resolved_.exists)
      for (int how : {O_RDONLY, O_WRONLY}) {
        lock.reset(openat(r->directory_.get(), r->resolved_.place.base.c_str(),
                          how | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (lock)
          break;
      }
    if (!lock)
      continue; // nothing to lock: the check of the older files stands alone
    while (flock(lock.get(), LOCK_EX) != 0)
      if (errno != EINTR)
        break;
    locks.push_back(std::move(lock));
  }
  hold_ending_signals();
  for (Replacement *r : outputs) {
    r->set_attributes();
    r->give_name();
  }
  if (before_rename != nullptr)
    for (Replacement *r : outputs)
      before_rename(r->directory_.get(), r->temporary_);
  for (Replacement *r : outputs)
    r->check_unchanged();

  std::vector<Done> done;
  // Puts back what was done, newest first; false where a step could not be undone.
  auto undo = [&]() {
    bool whole = true;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      Replacement *r = it->output;
      const int d = r->directory_.get();
      [[maybe_unused]] const char *tmp = r->temporary_.c_str();
      const char *base = r->resolved_.place.base.c_str();
      Pending &slot = pending[static_cast<size_t>(r->slot_)];
      switch (it->step) {
      case Step::exchanged:
#if SEASLAB_HAVE_RENAMEAT2
        if (renameat2(d, tmp, d, base, RENAME_EXCHANGE) == 0)
          slot.file = r->made_;
        else
#endif
        {
          slot.taken = 0; // the older file is under the temporary's name: it stays
          whole = false;
        }
        break;
      case Step::placed_new: {
        struct stat now;
        if (fstatat(d, base, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, r->made_) ||
            unlinkat(d, base, 0) != 0)
          whole = false;
        break;
      }
      case Step::renamed: whole = false; break;
      case Step::renamed_aside:
        if (renameat(d, it->aside.c_str(), d, base) != 0)
          whole = false;
        break;
      case Step::renamed_with_backup: {
        Pending &backup = pending[static_cast<size_t>(it->backup)];
        if (renameat(d, backup.name, d, base) == 0)
          backup.taken = 0;
        else
          whole = false;
        break;
      }
      }
    }
    return whole;
  };
  int step = 0;
#if SEASLAB_HAVE_RENAMEAT2
  bool exchange = !commit_seams.no_exchange;
#else
  bool exchange = false; // the system has no exchange: plain renames, each undone by a link
#endif
  for (Replacement *r : outputs) {
    if (step > 0 && commit_seams.between_steps != nullptr)
      commit_seams.between_steps(step);
    const int d = r->directory_.get();
    const char *tmp = r->temporary_.c_str(), *base = r->resolved_.place.base.c_str();
    Pending &slot = pending[static_cast<size_t>(r->slot_)];
    int result = -1, backup = -1;
    std::string aside;
    Step kind = Step::renamed;
#if SEASLAB_HAVE_RENAMEAT2
    if (exchange && r->resolved_.exists) {
      kind = Step::exchanged;
      result = renameat2(d, tmp, d, base, RENAME_EXCHANGE);
      if (result != 0 && (errno == EINVAL || errno == ENOSYS))
        exchange = false; // the file system cannot swap: plain renames from here
    }
#endif
    if (!r->resolved_.exists) {
      // A new name: nothing that appeared under it meanwhile is replaced.
      kind = Step::placed_new;
#if SEASLAB_HAVE_RENAMEAT2
      result = exchange ? renameat2(d, tmp, d, base, RENAME_NOREPLACE) : -1;
#endif
      if (result != 0 && (!exchange || errno == EINVAL || errno == ENOSYS)) {
        exchange = false;
        result = link_in(d, tmp, base); // a link never replaces either
        if (result == 0)
          unlinkat(d, tmp, 0);
        else if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
          kind = Step::renamed; // a file system without links: a plain rename
          result = renameat(d, tmp, d, base);
        }
      }
    } else if (result != 0 && !exchange) {
      // No exchange: the older file keeps a second name until the commit is done.
      backup = keep_older(d, r->resolved_.place.base, r->resolved_.older, temporary_name);
      kind = backup >= 0 ? Step::renamed_with_backup : Step::renamed;
      // A file system without links: the older file moves aside, its name empty until the
      // new one takes it, so that the pair still goes in whole or not at all.
      if (backup < 0 && r != outputs.back()) {
        aside = move_older_aside(d, r->resolved_.place.base, r->resolved_.older, temporary_name);
        if (!aside.empty())
          kind = Step::renamed_aside;
      }
      result = renameat(d, tmp, d, base);
    }
    if (result != 0) {
      const int reason = errno;
      if (backup >= 0)
        remove_one(pending[static_cast<size_t>(backup)]);
      if (!aside.empty())
        renameat(d, aside.c_str(), d, base);
      const bool whole = undo();
      fatal("cannot rename " + shown_name(r->shown_temporary()) + " to " + shown_name(r->shown_) +
            ": " + std::strerror(reason) +
            (whole ? ": no output was put in place"
                   : ": the outputs before it could not be put back"));
    }
    if (kind == Step::exchanged)
      slot.file = r->resolved_.older; // the temporary's name holds the older file now
    else
      slot.taken = 0;
    done.push_back({r, kind, backup, aside});
    ++step;
  }
  // The older files, swapped out under the temporaries' names or kept under second ones, go.
  for (Replacement *r : outputs)
    r->free_slot();
  for (const Done &d : done) {
    if (d.backup >= 0)
      remove_one(pending[static_cast<size_t>(d.backup)]);
    struct stat now;
    const int fd = d.output->directory_.get();
    if (!d.aside.empty() && fstatat(fd, d.aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(now, d.output->resolved_.older))
      unlinkat(fd, d.aside.c_str(), 0);
  }
}
