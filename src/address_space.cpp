#include "address_space.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

std::uint64_t mapped_bytes() {
#if SEASLAB_HAVE_PROC
  // Its first field, in pages. Made without allocating: the first allocations of the
  // program may already fail where this is asked.
  UniqueFd fd(open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  char text[128] = {};
  if (!fd || read(fd.get(), text, sizeof text - 1) <= 0)
    return 0;
  return std::strtoull(text, nullptr, 10) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
#else
  // POSIX has no call that tells it: the limit alone is then the measure.
  return 0;
#endif
}

std::uint64_t address_space_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return UINT64_MAX;
  return limit.rlim_cur;
}

std::uint64_t address_space_left() {
  const std::uint64_t limit = address_space_limit();
  if (limit == UINT64_MAX)
    return UINT64_MAX;
  const std::uint64_t mapped = mapped_bytes();
  return mapped < limit ? limit - mapped : 0;
}
