# SPDX-License-Identifier: MIT
# Run by the install step: writes tolvar.pc for the prefix being installed to and installs it.
# The directories come relative to the prefix unless they were configured absolute.
set(TOLVAR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${TOLVAR_${kind}}")
    set(TOLVAR_PC_${kind} "${TOLVAR_${kind}}")
  else()
    set(TOLVAR_PC_${kind} "\${prefix}/${TOLVAR_${kind}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${TOLVAR_LIBDIR}")
  set(pcdir "${TOLVAR_LIBDIR}/pkgconfig")
else()
  set(pcdir "${CMAKE_INSTALL_PREFIX}/${TOLVAR_LIBDIR}/pkgconfig")
endif()
configure_file("${TOLVAR_PC_TEMPLATE}" "${TOLVAR_PC_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${pcdir}" TYPE FILE FILES "${TOLVAR_PC_OUTPUT}")
