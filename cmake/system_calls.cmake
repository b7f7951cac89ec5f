# Which of the system's own calls beyond POSIX.1-2008 this build uses. Each is found by a test of
# what the system offers and becomes a private definition of the program's units,
# SEASLAB_HAVE_<CALL> set to 1 or 0; the code takes its POSIX fallback where it is 0.
# SEASLAB_PORTABLE turns every one off: that build uses POSIX and the C++ library alone, and the
# suite runs against it to keep the fallbacks working on a Linux machine.
option(SEASLAB_PORTABLE "Use POSIX.1-2008 calls only, as on macOS and the BSDs" OFF)

include(CheckCXXSourceCompiles)

# NAME SOURCE [POSIX]: SEASLAB_HAVE_NAME is 1 where SOURCE compiles and links, and the build is
# not portable; with POSIX (a name POSIX.1-2008 has, spelt otherwise somewhere) the portable
# build checks it too. It is a variable of the build as well.
function(seaslab_system_call name source)
  if(SEASLAB_PORTABLE AND NOT "POSIX" IN_LIST ARGN)
    set(have 0)
  else()
    set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE -D_FILE_OFFSET_BITS=64)
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles("${source}" SEASLAB_CHECK_${name})
    if(SEASLAB_CHECK_${name})
      set(have 1)
    else()
      set(have 0)
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY SEASLAB_SYSTEM_CALLS SEASLAB_HAVE_${name}=${have})
  set(SEASLAB_HAVE_${name} ${have} PARENT_SCOPE)
endfunction()

seaslab_system_call(MEMFD_CREATE [[
#include <sys/mman.h>
int main() { return memfd_create("x", 0); }]])
seaslab_system_call(STATX [[
#include <fcntl.h>
#include <sys/stat.h>
int main() { struct statx s; return statx(AT_FDCWD, ".", 0, STATX_INO, &s); }]])
seaslab_system_call(O_PATH [[
#include <fcntl.h>
int main() { return open(".", O_PATH | O_DIRECTORY); }]])
seaslab_system_call(O_TMPFILE [[
#include <fcntl.h>
int main() { return open(".", O_TMPFILE | O_RDWR, 0600); }]])
seaslab_system_call(AT_EMPTY_PATH [[
#include <fcntl.h>
#include <unistd.h>
int main() { return linkat(0, "", AT_FDCWD, "x", AT_EMPTY_PATH); }]])
seaslab_system_call(RENAMEAT2 [[
#include <fcntl.h>
#include <stdio.h>
int main() { return renameat2(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_EXCHANGE | 0 * RENAME_NOREPLACE); }]])
seaslab_system_call(MREMAP [[
#include <sys/mman.h>
int main() { return mremap(nullptr, 1, 2, MREMAP_MAYMOVE) == MAP_FAILED; }]])
seaslab_system_call(FPURGE [[
#include <stdio.h>
#include <stdio_ext.h>
int main() { __fpurge(stdout); return 0; }]])
seaslab_system_call(PIPE2 [[
#include <fcntl.h>
#include <unistd.h>
int main() { int ends[2]; return pipe2(ends, O_CLOEXEC); }]])
seaslab_system_call(LINUX_XATTR [[
#include <sys/xattr.h>
int main() { return static_cast<int>(fgetxattr(0, "system.posix_acl_access", nullptr, 0)); }]])
# A stream that writes through the program's own function: glibc's, musl's and FreeBSD's
# fopencookie, or funopen on macOS and the BSDs. POSIX has neither.
seaslab_system_call(FOPENCOOKIE [[
#include <stdio.h>
int main() { cookie_io_functions_t io{}; return fopencookie(nullptr, "w", io) == nullptr; }]])
seaslab_system_call(FUNOPEN [[
#include <stdio.h>
static int put(void *, const char *, int size) { return size; }
int main() { return funopen(nullptr, nullptr, put, nullptr, nullptr) == nullptr; }]])
# stdout and stderr as variables a program may set (glibc's; __stdoutp and __stderrp behind
# the names on macOS and the BSDs; musl's are const): the library's own lines follow them.
seaslab_system_call(STDIO_VARIABLES [[
#include <stdio.h>
int main() { FILE *out = stdout; stdout = out; stderr = out; return 0; }]])
# seaslab-dos writes every text, its console too, through such a stream, which turns each line
# end into CR LF: without one, or without stdout to set, it is not built.
if((SEASLAB_HAVE_FOPENCOOKIE OR SEASLAB_HAVE_FUNOPEN) AND SEASLAB_HAVE_STDIO_VARIABLES)
  set(SEASLAB_DOS_HOST ON)
  set_property(GLOBAL APPEND PROPERTY SEASLAB_SYSTEM_CALLS SEASLAB_DOS_HOST=1)
else()
  set(SEASLAB_DOS_HOST OFF)
  set_property(GLOBAL APPEND PROPERTY SEASLAB_SYSTEM_CALLS SEASLAB_DOS_HOST=0)
endif()
# The times of a file to the nanosecond: POSIX.1-2008's st_mtim and st_ctim, which macOS names
# st_mtimespec and st_ctimespec. POSIX, so the portable build keeps it.
seaslab_system_call(ST_MTIM [[
#include <sys/stat.h>
int main() { struct stat s{}; return static_cast<int>(s.st_mtim.tv_nsec + s.st_ctim.tv_nsec); }]] POSIX)
# Names under /proc (/proc/self/fd/N, /proc/self/statm): Linux's, and a Linux build's only.
if(NOT SEASLAB_PORTABLE AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set_property(GLOBAL APPEND PROPERTY SEASLAB_SYSTEM_CALLS SEASLAB_HAVE_PROC=1)
else()
  set_property(GLOBAL APPEND PROPERTY SEASLAB_SYSTEM_CALLS SEASLAB_HAVE_PROC=0)
endif()

# TARGET: the definitions above, private to it.
function(seaslab_system_calls target)
  get_property(calls GLOBAL PROPERTY SEASLAB_SYSTEM_CALLS)
  target_compile_definitions(${target} PRIVATE ${calls})
endfunction()
