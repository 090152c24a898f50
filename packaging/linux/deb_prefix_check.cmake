# SPDX-License-Identifier: MIT
# Read by cpack: the Debian package holds what installs under /usr, so it is made only from a
# build configured for that prefix.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_TOLVAR_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "this build installs under ${CPACK_TOLVAR_INSTALL_PREFIX}; the Debian "
                      "package is made from a build for /usr: cmake --preset deb, "
                      "cmake --build --preset deb, cpack --config build/deb/CPackConfig.cmake")
endif()
