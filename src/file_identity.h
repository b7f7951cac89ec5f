// File identity: two looks at files saw one file when its device and inode agree, whatever
// names (links, /proc/self/fd) led to it.
#pragma once

#include <sys/stat.h>

inline bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
