#!/bin/sh
# The portable build's programs call nothing beyond POSIX that Linux alone has: they import
# none of Linux's own calls (nor glibc's fopencookie, which macOS lacks) and name nothing
# under /proc. (g++ on glibc defines _GNU_SOURCE
# whatever the build asks, so the headers would let such a call through unseen.)
#   imports_test.sh PROGRAM...
set -eu
command -v nm >/dev/null || { echo "nm (binutils) is not installed"; exit 77; }
linux_only="memfd_create statx fallocate fallocate64 renameat2 pthread_setattr_default_np
pthread_getattr_default_np mremap pipe2 __fpurge fopencookie"
found=0
for program in "$@"; do
  imports=$(nm -D --undefined-only "$program" 2>/dev/null || nm --undefined-only "$program")
  for call in $linux_only; do
    if printf '%s\n' "$imports" | grep -Eq "^ *U $call(@|\$)"; then
      echo "$program imports $call"
      found=1
    fi
  done
  if grep -aq /proc/ "$program"; then
    echo "$program names /proc/: $(grep -ao '/proc/[[:graph:]]*' "$program" | sort -u | tr '\n' ' ')"
    found=1
  fi
done
[ "$found" = 0 ] || exit 1
echo "$# programs: no Linux-only call imported, no /proc/ named"
