# The hardening Debian builds its own packages with, for every native build the package can
# come from: dpkg-buildflags' flags with all hardening features (fortify, stack protector,
# format checks, relro and bind-now), and position-independent executables (seaslab_own sets them per target). The build type
# keeps choosing optimisation and debug information. Not for the sanitizer and fuzzing builds,
# which instrument the code their own way, nor for a cross build.
option(SEASLAB_HARDENING "Build with the hardening flags of dpkg-buildflags" ON)
find_program(SEASLAB_DPKG_BUILDFLAGS dpkg-buildflags)
set(SEASLAB_HARDENED OFF) # the package test checks the hardening where this is ON
if(NOT SEASLAB_HARDENING OR NOT SEASLAB_DPKG_BUILDFLAGS OR CMAKE_CROSSCOMPILING OR SEASLAB_SANITIZE
   OR SEASLAB_FUZZ)
  return()
endif()

foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  # From the source directory: its -ffile-prefix-map then maps the sources to ".".
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${SEASLAB_DPKG_BUILDFLAGS} --get ${kind}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(seaslab_${kind} UNIX_COMMAND "${flags}")
endforeach()
list(FILTER seaslab_CXXFLAGS EXCLUDE REGEX "^-(g|O[0-9s]?)$")
# _FORTIFY_SOURCE needs an optimised build; a Debug build would only warn.
target_compile_options(seaslab_flags INTERFACE "$<$<NOT:$<CONFIG:Debug>>:${seaslab_CPPFLAGS}>"
                                               ${seaslab_CXXFLAGS})
target_link_options(seaslab_flags INTERFACE ${seaslab_LDFLAGS})

include(CheckPIESupported)
check_pie_supported()
set(SEASLAB_HARDENED ON)
