# Which of the system's own calls beyond POSIX.1-2008 this build uses. Each is found by a test of
# what the system offers and becomes a private definition of the program's units,
# SEASLAB_HAVE_<CALL> set to 1 or 0; the code takes its POSIX fallback where it is 0.
# SEASLAB_PORTABLE turns every one off: that build uses POSIX and the C++ library alone, and the
# suite runs against it to keep the fallbacks working on a Linux machine.
option(SEASLAB_PORTABLE "Use POSIX.1-2008 calls only, as on macOS and the BSDs" OFF)

include(CheckCXXSourceCompiles)

# NAME SOURCE: SEASLAB_HAVE_NAME is 1 where SOURCE compiles and links, and the build is not portable.
function(seaslab_system_call name source)
  if(SEASLAB_PORTABLE)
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
