// The address space the process maps and what its soft limit (ulimit -v) leaves of it: the
// limit counts every mapping, reserved or touched, so the process itself is the measure.
#pragma once

#include <cstdint>

// The address space the process maps now, in bytes; 0 where it cannot be read (a system
// without /proc/self/statm).
std::uint64_t mapped_bytes();

// The soft limit of the address space, or UINT64_MAX where there is none.
std::uint64_t address_space_limit();

// What the soft limit leaves the process now: UINT64_MAX where there is no limit, 0 where
// the process maps as much as it or more.
std::uint64_t address_space_left();
