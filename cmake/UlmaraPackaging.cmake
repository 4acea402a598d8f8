# Debian packages of the installed tree: `cpack -G DEB` in the build tree
# writes one package per install component (see src/CMakeLists.txt):
#   libulmaraN     runtime  the shared library under its soname
#   libulmara-dev  dev      headers, the soname's link, the static libraries,
#                           the CMake package and ulmara.pc
#   ulmara         tools    ulmara, ulmara-sim, their manual pages, the shell
#                           completions and everything else the tools install
#   python3-ulmara python   the module, in Debian's dist-packages
# The dependencies on system libraries are computed by dpkg-shlibdeps
# (dpkg-dev); scripts/check-debs.sh runs lintian on the packages and runs them
# from an unpacked root.
include(GNUInstallDirs)
set(ULMARA_PACKAGE_MAINTAINER "Ulmara developers <ulmara-dev@example.org>" CACHE STRING
    "The Maintainer field of the Debian packages: Name <address>")
set(ULMARA_PACKAGE_COPYRIGHT_FILE "" CACHE FILEPATH
    "The copyright and licence statement every package carries as share/doc/PACKAGE/copyright (empty: the tree's own)")

set(CPACK_PACKAGE_NAME ulmara)
set(CPACK_PACKAGE_VENDOR "Ulmara developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(ulmara_components runtime dev tools)
if(ULMARA_PYTHON_BUILT)
  list(APPEND ulmara_components python)
endif()
# Listed, so that an install() that names no component cannot end up in a
# package of its own; scripts/check-debs.sh checks that the packages together
# hold everything `cmake --install` installs.
set(CPACK_COMPONENTS_ALL ${ulmara_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ULMARA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

set(ulmara_library_package libulmara${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ulmara_library_package})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libulmara-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ulmara)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-ulmara)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The shlibs file (of the one package with a shared library), so that a
# package built against the library depends on this version or a later one
# of the same soname.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# ldconfig runs from dpkg's trigger. CPack would otherwise write a postinst
# and postrm calling it, which it leaves out when the control area is given
# scripts of those names: none exist, so the package has none.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
    ${PROJECT_BINARY_DIR}/debian/no-script/postinst ${PROJECT_BINARY_DIR}/debian/no-script/postrm)
# The development files of exactly this library.
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The extension module is built for one Python version: its file name says so.
if(ULMARA_PYTHON_BUILT)
  math(EXPR ulmara_python_next "${ULMARA_PYTHON_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${ULMARA_PYTHON_VERSION}~), python3 (<< ${ULMARA_PYTHON_VERSION_MAJOR}.${ulmara_python_next})")
endif()

# CPack indents the lines after the summary; an empty line is a paragraph break.
set(ulmara_about "Ulmara talks to the devices of an ultra-wideband real-time locating
system (anchors, tags, sniffers) over TCP, serial lines and UDP discovery.")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library for ultra-wideband locating devices
${ulmara_about}

This package holds the shared library.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "client library for ultra-wideband locating devices (development files)
${ulmara_about}

This package holds the C++20 headers, the static libraries, the CMake
package (find_package(Ulmara)) and the pkg-config file.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "tools for ultra-wideband locating devices
${ulmara_about}

This package holds ulmara, which configures, tests and monitors the
devices and bridges them to MQTT, and ulmara-sim, which simulates them.")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module for ultra-wideband locating devices
${ulmara_about}

This package holds the Python 3 module ulmara.")

# share/doc/PACKAGE of each package: its copyright file and its changelog,
# only in the packages (EXCLUDE_FROM_ALL: `cmake --install` leaves them out).
if(NOT ULMARA_PACKAGE_COPYRIGHT_FILE)
  # The years of the tree's history (this year outside a git checkout).
  string(TIMESTAMP ULMARA_COPYRIGHT_YEARS "%Y" UTC)
  execute_process(COMMAND git log --format=%ad --date=format:%Y WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE years OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND years MATCHES "^([0-9]+)")
    set(last ${CMAKE_MATCH_1})
    string(REGEX MATCH "([0-9]+)$" first "${years}")
    set(ULMARA_COPYRIGHT_YEARS ${first})
    if(NOT first STREQUAL last)
      set(ULMARA_COPYRIGHT_YEARS ${first}-${last})
    endif()
  endif()
  set(ULMARA_PACKAGE_COPYRIGHT_FILE ${PROJECT_BINARY_DIR}/debian/copyright)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${ULMARA_PACKAGE_COPYRIGHT_FILE} @ONLY)
endif()
string(TIMESTAMP ulmara_package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
find_program(ULMARA_GZIP gzip REQUIRED)
foreach(component ${ulmara_components})
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(doc ${PROJECT_BINARY_DIR}/debian/${package})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${doc}/changelog.Debian @ONLY)
  execute_process(COMMAND ${ULMARA_GZIP} -9nf ${doc}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${ULMARA_PACKAGE_COPYRIGHT_FILE} ${doc}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
