# Cross build for Windows x86-64 with Debian's mingw-w64 (the -posix compilers, whose C++
# threads are winpthread's; the -win32 ones have no std::thread in this version).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DVASH_PD_DIR=<Pd for Windows> ...
# scripts/cross/windows.sh builds that Pd and the static libraries and passes them in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VASH_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VASH_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VASH_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VASH_MINGW_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${VASH_MINGW_TRIPLET}-dlltool)

# Libraries and headers of the target only; programs (wine, the shell) of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VASH_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
