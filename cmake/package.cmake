# Installing the documentation, and the Debian package that `cpack -G DEB` makes from the
# build directory. The package is meant to pass lintian without errors or warnings.
include(GNUInstallDirs)

set(SEASLAB_PACKAGE_RELEASE 1)
set(SEASLAB_MAINTAINER "seaslab developers <seaslab@example.org>")

# Debian wants manual pages and the package changelog compressed, reproducibly: gzip -n
# leaves the name and the time stamp out.
find_program(GZIP gzip REQUIRED)
set(seaslab_doc_out ${PROJECT_BINARY_DIR}/doc)
set(seaslab_gzipped)
function(seaslab_gzip source name)
  set(out ${seaslab_doc_out}/${name}.gz)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${seaslab_doc_out}
                     COMMAND ${GZIP} -9n -c ${source} > ${out}
                     DEPENDS ${source} VERBATIM)
  set(seaslab_gzipped ${seaslab_gzipped} ${out} PARENT_SCOPE)
endfunction()

seaslab_gzip(${PROJECT_SOURCE_DIR}/doc/seaslab.1 seaslab.1)
set(seaslab_pages ${seaslab_doc_out}/seaslab.1.gz)
if(SEASLAB_DOS_HOST)
  # seaslab-dos has its own name but the same manual: a page that includes seaslab(1).
  file(WRITE ${seaslab_doc_out}/seaslab-dos.1 ".so man1/seaslab.1\n")
  seaslab_gzip(${seaslab_doc_out}/seaslab-dos.1 seaslab-dos.1)
  list(APPEND seaslab_pages ${seaslab_doc_out}/seaslab-dos.1.gz)
endif()
seaslab_gzip(${CMAKE_CURRENT_LIST_DIR}/debian/changelog changelog.Debian)
add_custom_target(seaslab_docs ALL DEPENDS ${seaslab_gzipped})

install(FILES ${seaslab_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${seaslab_doc_out}/changelog.Debian.gz
              ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README links to them as doc/*.md and shows them as doc/*.png.
install(FILES ${PROJECT_SOURCE_DIR}/doc/sst.png ${PROJECT_SOURCE_DIR}/doc/uwnd_anom.png
              ${PROJECT_SOURCE_DIR}/doc/security.md ${PROJECT_SOURCE_DIR}/doc/cross-build.md
              ${PROJECT_SOURCE_DIR}/doc/performance.md ${PROJECT_SOURCE_DIR}/doc/testing.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)

# Debian's dh_strip takes the compilers' notes (.comment) out of what it installs; so do we,
# after the strip that cpack asks for.
install(CODE "
  foreach(program ${SEASLAB_PROGRAMS})
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()")

# lintian --info --pedantic reports nothing but two tags, overridden in
# cmake/debian/lintian-overrides: initial-upload-closes-no-bugs (a first Debian revision is
# asked to close the ITP bug of an upload to the archive; this package is built by cpack for
# users' machines and has no such bug to close) and the pedantic repeated-path-segment (the
# README's pictures stay beside it as doc/*.png, the links it has in the source tree).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME seaslab)

set(CPACK_PACKAGE_NAME seaslab)
set(CPACK_PACKAGE_CONTACT "${SEASLAB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SEASLAB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert compact OSMA netCDF fields to GrADS files")
# The extended description under the summary: CPack puts one space in front of every line
# and turns an empty one into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "seaslab reads the monthly fields of compact OSMA netCDF files, which store
only the 42164 ocean points of a global 1x1 degree grid, and writes them as
a GrADS data file of 32-bit floats on the full grid, or as ASCII numbers,
together with the GrADS descriptor that opens it. It cuts windows by grid
index or by degrees, and can start the grid at the date line.")
if(SEASLAB_DOS_HOST)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "

seaslab-dos is the same program with the conventions of its 16-bit DOS
build: CR LF line ends, three exponent digits and little-endian floats.")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${SEASLAB_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
