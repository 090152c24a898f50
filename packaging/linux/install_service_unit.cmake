# SPDX-License-Identifier: MIT
# Run by the install step: writes tolvard.service naming tolvard where this install puts it
# (cmake --install --prefix, or the package's /usr), and installs it.
foreach(kind BINDIR UNITDIR)
  if(IS_ABSOLUTE "${TOLVAR_${kind}}")
    set(full_${kind} "${TOLVAR_${kind}}")
  else()
    set(full_${kind} "${CMAKE_INSTALL_PREFIX}/${TOLVAR_${kind}}")
  endif()
endforeach()
set(TOLVARD_PATH "${full_BINDIR}/tolvard")
configure_file("${TOLVAR_UNIT_TEMPLATE}" "${TOLVAR_UNIT_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${full_UNITDIR}" TYPE FILE FILES "${TOLVAR_UNIT_OUTPUT}")
