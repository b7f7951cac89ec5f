// File identity: two looks at files saw one file when its device and inode agree, whatever
// names (links, /proc/self/fd) led to it.
#pragma once

#include <sys/stat.h>

inline bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// When the file's contents and its inode last changed, to the nanosecond: POSIX.1-2008's
// st_mtim and st_ctim, which macOS names st_mtimespec and st_ctimespec.
#if SEASLAB_HAVE_ST_MTIM
template <typename Stat> auto &modified_time(Stat &s) { return s.st_mtim; }
template <typename Stat> auto &changed_time(Stat &s) { return s.st_ctim; }
#else
template <typename Stat> auto &modified_time(Stat &s) { return s.st_mtimespec; }
template <typename Stat> auto &changed_time(Stat &s) { return s.st_ctimespec; }
#endif

// Whether two looks at a file saw one version of its contents: the same file, size,
// modification and change time. The change time counts since cp -p, touch -r, rsync -t and
// tar put the modification time back after a rewrite, and no unprivileged call sets it.
inline bool same_version(const struct stat &a, const struct stat &b) {
  return same_file(a, b) && a.st_size == b.st_size &&
         modified_time(a).tv_sec == modified_time(b).tv_sec &&
         modified_time(a).tv_nsec == modified_time(b).tv_nsec &&
         changed_time(a).tv_sec == changed_time(b).tv_sec &&
         changed_time(a).tv_nsec == changed_time(b).tv_nsec;
}
