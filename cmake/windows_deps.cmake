# SPDX-License-Identifier: MIT
# The third-party libraries of the Windows build, as imported targets under the names the
# Linux build finds them by where it has one:
#   nlohmann_json::nlohmann_json, CLI11::CLI11, toml11::toml11
#       header-only: the host's Debian copies, through a folder per library that holds links
#       to its headers alone, so no other host header reaches the Windows compiler
#   httplib::httplib, mosquitto::mosquitto, modbus::modbus
#       with TOLVAR_WINDOWS_DEPS on: cross-built from Debian's sources by
#       scripts/build-windows-deps.sh into build/windows-deps/PROCESSOR (static, linked into
#       the program with the rest of the runtime)

set(TOLVAR_HEADER_ONLY_DIR ${PROJECT_BINARY_DIR}/header-only)

# name: target, then the headers and folders of /usr/include it is made of
function(tolvar_header_only_library name target)
  set(folder ${TOLVAR_HEADER_ONLY_DIR}/${name})
  file(MAKE_DIRECTORY ${folder})
  foreach(header ${ARGN})
    if(NOT EXISTS /usr/include/${header})
      message(FATAL_ERROR "/usr/include/${header} is missing: run scripts/setup.sh")
    endif()
    file(CREATE_LINK /usr/include/${header} ${folder}/${header} SYMBOLIC)
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} INTERFACE ${folder})
endfunction()

tolvar_header_only_library(nlohmann_json nlohmann_json::nlohmann_json nlohmann)
tolvar_header_only_library(CLI11 CLI11::CLI11 CLI)
tolvar_header_only_library(toml11 toml11::toml11 toml toml.hpp)

option(TOLVAR_WINDOWS_DEPS "Link the libraries scripts/build-windows-deps.sh builds" OFF)
if(NOT TOLVAR_WINDOWS_DEPS)
  return()
endif()
set(TOLVAR_WINDOWS_DEPS_DIR ${PROJECT_SOURCE_DIR}/build/windows-deps/${CMAKE_SYSTEM_PROCESSOR}
    CACHE PATH "Where scripts/build-windows-deps.sh put the libraries for this processor")
if(NOT EXISTS ${TOLVAR_WINDOWS_DEPS_DIR}/versions)
  message(FATAL_ERROR "No Windows libraries in ${TOLVAR_WINDOWS_DEPS_DIR}: run "
                      "scripts/build-windows-deps.sh ${CMAKE_SYSTEM_PROCESSOR}")
endif()
# A new build of the libraries configures again.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${TOLVAR_WINDOWS_DEPS_DIR}/versions)

# cpp-httplib's single header holds its code: it compiles into the program that includes it.
add_library(httplib::httplib INTERFACE IMPORTED GLOBAL)
target_include_directories(httplib::httplib INTERFACE ${TOLVAR_WINDOWS_DEPS_DIR}/include)
target_link_libraries(httplib::httplib INTERFACE ws2_32 Threads::Threads)

add_library(mosquitto::mosquitto STATIC IMPORTED GLOBAL)
set_target_properties(mosquitto::mosquitto PROPERTIES
                      IMPORTED_LOCATION ${TOLVAR_WINDOWS_DEPS_DIR}/lib/libmosquitto.a)
target_include_directories(mosquitto::mosquitto INTERFACE ${TOLVAR_WINDOWS_DEPS_DIR}/include)
# Its header declares the functions as a DLL's where WIN32 is defined (the GNU dialects of C
# and C++), unless told the library is static.
target_compile_definitions(mosquitto::mosquitto INTERFACE LIBMOSQUITTO_STATIC)
target_link_libraries(mosquitto::mosquitto INTERFACE ws2_32 Threads::Threads)

# Both include forms Debian's libmodbus takes: <modbus.h> (its pkg-config) and <modbus/modbus.h>.
add_library(modbus::modbus STATIC IMPORTED GLOBAL)
set_target_properties(modbus::modbus PROPERTIES
                      IMPORTED_LOCATION ${TOLVAR_WINDOWS_DEPS_DIR}/lib/libmodbus.a)
target_include_directories(modbus::modbus INTERFACE ${TOLVAR_WINDOWS_DEPS_DIR}/include
                                                   ${TOLVAR_WINDOWS_DEPS_DIR}/include/modbus)
target_link_libraries(modbus::modbus INTERFACE ws2_32)

# SQLite under the name CMake's FindSQLite3 gives it on Linux.
add_library(SQLite::SQLite3 STATIC IMPORTED GLOBAL)
set_target_properties(SQLite::SQLite3 PROPERTIES
                      IMPORTED_LOCATION ${TOLVAR_WINDOWS_DEPS_DIR}/lib/libsqlite3.a)
target_include_directories(SQLite::SQLite3 INTERFACE ${TOLVAR_WINDOWS_DEPS_DIR}/include)
target_link_libraries(SQLite::SQLite3 INTERFACE Threads::Threads)
