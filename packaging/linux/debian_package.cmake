# SPDX-License-Identifier: MIT
# The Debian packages, made by CPack from the install rules, one package per install component:
# cpack -G DEB in a build configured with the deb preset (prefix /usr). Only Linux builds
# include this; Windows packages its own.
#
#   component     package         holds
#   library       libtolvar1      libtolvar.so.1 and the udev rule
#   development   libtolvar-dev   TOLVAR.h, libtolvar.so, tolvar.pc, the CMake package
#   tools         tolvar-tools    tolvarctl, tolvar-boardsim, their pages, bash completion
#   service       tolvard         tolvard, its unit, user and configuration
#   python        python3-tolvar  the Python package, for Debian's python3
#   transitional  tolvar          nothing of its own: brings in the packages that hold what
#                                 the one package tolvar 1.1.0 held
set(TOLVAR_DEB_PACKAGES library=libtolvar1 development=libtolvar-dev tools=tolvar-tools
                        service=tolvard python=python3-tolvar transitional=tolvar)
# The first version of these packages. The single package tolvar before it held their files:
# the packages that took them over replace it, and break it, so it is upgraded with them.
set(TOLVAR_DEB_SPLIT_VERSION 1.1.0-2)

# The packages' version: the project's, with the Debian revision the changelog's newest entry
# gives it (1.1.0-2: the library stays 1.1.0 and its packaging is new).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog newest LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
if(NOT newest MATCHES "^tolvar \\(${version_pattern}-([0-9]+)\\) ")
  message(FATAL_ERROR "debian/changelog starts with '${newest}', not version "
                      "${PROJECT_VERSION}-REVISION")
endif()
set(revision ${CMAKE_MATCH_1})
set(TOLVAR_DEB_VERSION ${PROJECT_VERSION}-${revision})

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME tolvar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${revision})
set(CPACK_DEBIAN_PACKAGE_SOURCE tolvar)
set(CPACK_PACKAGE_VENDOR "TOLVAR")
set(CPACK_PACKAGE_CONTACT "TOLVAR maintainers <maintainers@tolvar.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Dependencies from the binaries, and a shlibs file so others' packages can depend on
# libtolvar1. The programs' own dependency on it is written below: it is built here, not
# installed, so dpkg-shlibdeps finds it in the build tree but knows no package of it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/Api/TOLVAR)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(library_depends "libtolvar1 (>= ${TOLVAR_DEB_VERSION})")
set(takes_over "tolvar (<< ${TOLVAR_DEB_SPLIT_VERSION})")

set(board "libtolvar drives the panel computer's built-in digital I/O board over its
USB serial port: one byte of outputs with a default the board keeps, sixteen
inputs, two counters, the firmware version and the firmware-upgrade request,
through ten C functions.
.
")
set(debian ${CMAKE_CURRENT_LIST_DIR}/debian)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_BREAKS "${takes_over}")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_REPLACES "${takes_over}")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${debian}/libtolvar1/postinst
                                               ${debian}/libtolvar1/postrm
                                               ${debian}/libtolvar1/triggers)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "digital I/O board of the panel computer: library
${board}This package holds the shared library libtolvar.so.1, and a udev rule that
lets group dialout use the board and names each unit /dev/tolvar-unit1 or
/dev/tolvar-unit2.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libtolvar1 (= ${TOLVAR_DEB_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_BREAKS "${takes_over}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_REPLACES "${takes_over}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "digital I/O board of the panel computer: development files
${board}This package holds what an application is built with: the header TOLVAR.h,
the link libtolvar.so, the pkg-config file tolvar.pc and the CMake package
(find_package(TOLVAR), target TOLVAR::tolvar).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${library_depends}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_BREAKS "${takes_over}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_REPLACES "${takes_over}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "digital I/O board of the panel computer: command-line tools
${board}This package holds tolvarctl (every function from the command line, directly
or through tolvard) with its bash completion, and tolvar-boardsim (simulated
boards for development without hardware).")

set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION electronics)
# adduser makes the service's user where systemd-sysusers is not at hand.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "adduser, ${library_depends}")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS tolvar-tools)
set(CPACK_DEBIAN_SERVICE_PACKAGE_BREAKS "${takes_over}")
set(CPACK_DEBIAN_SERVICE_PACKAGE_REPLACES "${takes_over}")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${debian}/tolvard/postinst ${debian}/tolvard/prerm
                                               ${debian}/tolvard/postrm
                                               ${debian}/tolvard/conffiles)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "digital I/O board of the panel computer: the system service
${board}This package holds tolvard, run as the system service tolvard.service: the
one owner of the boards, which serves every client at once: tolvarctl and
programs of one's own on a local socket, and, each when configured, a web
page with its JSON API (the panel), the boards' state and commands on an
MQTT broker, and Modbus TCP for PLCs, SCADA and HMIs.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, ${library_depends}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${debian}/python3-tolvar/postinst
                                              ${debian}/python3-tolvar/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "digital I/O board of the panel computer: Python 3 package
${board}This package holds the Python package tolvar (import tolvar;
tolvar.open(1)), pure Python over ctypes, which loads libtolvar.so.1.")

set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_SECTION oldlibs)
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_TRANSITIONAL_PACKAGE_DEPENDS "libtolvar-dev (>= ${TOLVAR_DEB_VERSION}), \
tolvar-tools (>= ${TOLVAR_DEB_VERSION}), tolvard (>= ${TOLVAR_DEB_VERSION})")
set(CPACK_DEBIAN_TRANSITIONAL_DESCRIPTION "digital I/O board of the panel computer: transitional package
${board}This transitional package brings in libtolvar-dev, tolvar-tools and tolvard,
which hold what this package held before. It can be removed once they are
installed.")

# Each component's package, with its copyright and changelog in its own folder as Debian wants.
# A plain install (no component named) gets the project's one copy, that of the package tolvar.
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${debian}/changelog ${changelog}
  DEPENDS ${debian}/changelog VERBATIM)
list(APPEND TOLVAR_COMPRESSED_FILES ${changelog})
set(components)
foreach(entry ${TOLVAR_DEB_PACKAGES})
  string(REPLACE "=" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  list(APPEND components ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  if(component STREQUAL "transitional")
    set(only_in_package)
  else()
    set(only_in_package EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${debian}/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component} ${only_in_package})
endforeach()
set(CPACK_COMPONENTS_ALL ${components})

# Every install rule of the tree names one of these components, so nothing is left out of the
# packages: checked once the whole tree is read.
set_property(GLOBAL PROPERTY TOLVAR_DEB_COMPONENTS ${components})
function(tolvar_check_install_components)
  get_property(known GLOBAL PROPERTY TOLVAR_DEB_COMPONENTS)
  get_cmake_property(used COMPONENTS)
  foreach(component ${used})
    if(NOT component IN_LIST known)
      message(FATAL_ERROR "an install rule puts files in component '${component}', which no "
                          "Debian package holds: give it COMPONENT and one of \"${known}\" "
                          "(packaging/linux/debian_package.cmake)")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tolvar_check_install_components)

# Installed with DESTDIR, so tolvar.pc is written for the package's own prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_TOLVAR_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/deb_prefix_check.cmake)
# CPack works in the build tree wherever it is started from.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/cpack)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)
