# SPDX-License-Identifier: MIT
# The Debian package, made by CPack from the install rules: cpack -G DEB in a build configured
# with the deb preset (prefix /usr). Only Linux builds include this; Windows packages its own.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "TOLVAR")
set(CPACK_PACKAGE_CONTACT "TOLVAR maintainers <maintainers@tolvar.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "digital I/O board of the panel computer: library and tools")
# The long description: lines shorter than 80 characters, as Debian wants them.
set(CPACK_PACKAGE_DESCRIPTION
    "libtolvar drives the panel computer's built-in digital I/O board over its
USB serial port: one byte of outputs with a default the board keeps, sixteen
inputs, two counters, the firmware version and the firmware-upgrade request,
through ten C functions.
.
This package holds the library with its header, pkg-config file and CMake
package, tolvarctl (every function from the command line), tolvar-panel (a web
page and JSON API that show and drive both units), tolvar-mqtt (the boards'
state published on an MQTT broker, and commands taken from it),
tolvar-boardsim (simulated boards for development without hardware), tolvard
(the system service tolvard.service, one owner of the boards for all of these),
and a udev rule that lets group dialout use the board and names each unit
/dev/tolvar-unit1 or /dev/tolvar-unit2.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# adduser makes the service's user where systemd-sysusers is not at hand.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# Dependencies from the binaries, and a shlibs file so others' packages can depend on libtolvar.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
                                       ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
                                       ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
                                       ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
                                       ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Installed with DESTDIR, so tolvar.pc is written for the package's own prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_TOLVAR_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/deb_prefix_check.cmake)
# CPack works in the build tree wherever it is started from.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/cpack)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)
