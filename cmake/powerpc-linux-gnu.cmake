# Cross build for 32-bit big-endian PowerPC, run under QEMU's user-mode emulator:
#
#   cmake -S . -B build-ppc -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-gnu.cmake \
#         -DSEASLAB_CROSS_NETCDF=$(script/cross-netcdf powerpc-linux-gnu)
#
# Programs are linked statically: the machine has no PowerPC C library to load them with.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# ctest starts every target program through it; the test harness too (no binfmt_misc here).
find_program(SEASLAB_QEMU qemu-ppc-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SEASLAB_QEMU})

# Headers and libraries of the target only; programs (ncgen, GrADS, CDO) of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/powerpc-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# netCDF for the target (script/cross-netcdf builds it): pkg-config looks there and only there,
# and its library is found there as a root of the target's files.
set(SEASLAB_CROSS_NETCDF "" CACHE PATH "Install prefix of netCDF built for the target")
if(SEASLAB_CROSS_NETCDF)
  list(APPEND CMAKE_FIND_ROOT_PATH ${SEASLAB_CROSS_NETCDF})
  set(ENV{PKG_CONFIG_LIBDIR} "${SEASLAB_CROSS_NETCDF}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
