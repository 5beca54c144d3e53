# What a Windows build (mingw-w64, cmake/toolchain-mingw64.cmake) takes from outside:
#
#   VASH_PD_DIR          a Pd for Windows as its download lays it out: src/m_pd.h, and
#                        bin/pd.lib (or bin/pd.def, from which an import library is made)
#   VASH_SAMPLERATE_DIR  libsamplerate built for mingw: include/samplerate.h, lib/libsamplerate.a
#   VASH_SODIUM_DIR      libsodium built for mingw: include/sodium.h, lib/libsodium.a
#   VASH_WINE_PREFIX     the WINEPREFIX the tests run in under wine (cross builds only)
#
# Both libraries are linked statically, and so is the mingw runtime (libgcc, libstdc++,
# winpthread): a plug-in needs no DLL beyond Windows' own and pd.dll.
set(VASH_PD_DIR "" CACHE PATH "Pd for Windows (holds src/m_pd.h and bin/pd.lib or bin/pd.def)")
set(VASH_SAMPLERATE_DIR "" CACHE PATH "libsamplerate for mingw (include/, lib/libsamplerate.a)")
set(VASH_SODIUM_DIR "" CACHE PATH "libsodium for mingw (include/, lib/libsodium.a)")

# The folders given are outside the toolchain's root: search them as they are too.
find_path(PD_INCLUDE_DIR m_pd.h HINTS ${VASH_PD_DIR}/src ${VASH_PD_DIR}/include
          CMAKE_FIND_ROOT_PATH_BOTH REQUIRED)
find_file(VASH_PD_IMPORT_LIB pd.lib HINTS ${VASH_PD_DIR}/bin CMAKE_FIND_ROOT_PATH_BOTH)
if(NOT VASH_PD_IMPORT_LIB)
  find_file(VASH_PD_DEF pd.def HINTS ${VASH_PD_DIR}/bin CMAKE_FIND_ROOT_PATH_BOTH REQUIRED)
  set(VASH_PD_IMPORT_LIB ${CMAKE_BINARY_DIR}/libpd.dll.a CACHE FILEPATH "Pd's import library" FORCE)
  execute_process(COMMAND ${CMAKE_DLLTOOL} -d ${VASH_PD_DEF} -D pd.dll -l ${VASH_PD_IMPORT_LIB}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "vash: no import library could be made from ${VASH_PD_DEF}")
  endif()
endif()
# The plug-ins link pd.dll's functions through it (vash_add_plugin).
add_library(vash_pd_import UNKNOWN IMPORTED)
set_target_properties(vash_pd_import PROPERTIES IMPORTED_LOCATION ${VASH_PD_IMPORT_LIB})

find_path(VASH_SAMPLERATE_INCLUDE_DIR samplerate.h HINTS ${VASH_SAMPLERATE_DIR}/include
          CMAKE_FIND_ROOT_PATH_BOTH REQUIRED)
find_library(VASH_SAMPLERATE_LIBRARY NAMES libsamplerate.a HINTS ${VASH_SAMPLERATE_DIR}/lib
             CMAKE_FIND_ROOT_PATH_BOTH REQUIRED)
find_path(VASH_SODIUM_INCLUDE sodium.h HINTS ${VASH_SODIUM_DIR}/include
          CMAKE_FIND_ROOT_PATH_BOTH REQUIRED)
find_library(VASH_SODIUM_STATIC NAMES libsodium.a HINTS ${VASH_SODIUM_DIR}/lib
             CMAKE_FIND_ROOT_PATH_BOTH REQUIRED)
# sodium.h declares its functions as imported from a DLL unless told the library is static.
add_compile_definitions(SODIUM_STATIC)

# The runtime of the compiler, statically, into every plug-in and program.
add_link_options(-static)

# The tests run under wine, in a prefix of their own, without sound drivers (Pd runs with
# -nosound; wine's probing of ALSA would only fill the error output).
if(CMAKE_CROSSCOMPILING)
  set(VASH_WINE_PREFIX "" CACHE PATH "WINEPREFIX for running the tests under wine")
  find_program(VASH_WINE wine REQUIRED)
  set(vash_wine_env WINEDEBUG=-all "WINEDLLOVERRIDES=winealsa.drv,winepulse.drv,wineoss.drv=d")
  if(VASH_WINE_PREFIX)
    list(APPEND vash_wine_env WINEPREFIX=${VASH_WINE_PREFIX})
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR env ${vash_wine_env} ${VASH_WINE})
endif()
