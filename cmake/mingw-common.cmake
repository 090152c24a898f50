# SPDX-License-Identifier: MIT
# What both mingw-w64 targets share; the including file sets TOOLCHAIN_PREFIX first.
set(CMAKE_SYSTEM_NAME Windows)
# The POSIX thread model: std::thread and std::mutex, which the service and its libraries use.
# Its winpthreads goes into each program and DLL with the rest of the runtime (-static).
set(CMAKE_C_COMPILER ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
