# Cross build for Linux ARM64 (a Raspberry Pi-class board) on a Debian x86-64 machine:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
# Compilers: g++-aarch64-linux-gnu. Libraries: Debian's arm64 multiarch packages
# (dpkg --add-architecture arm64; libsamplerate0-dev:arm64, libsodium-dev:arm64), found in
# /usr/lib/aarch64-linux-gnu; Pd's headers are the same for every architecture
# (/usr/include/pd). scripts/cross/arm64.sh sets all of it up and runs the tests.
#
# VASH_ARM64_LIBS (optional): a folder of arm64 shared libraries that the programs need to run
# but the machine does not have as multiarch packages (libstdc++ for one): the emulator that
# runs the tests puts it on the programs' library path.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries of /usr/lib/aarch64-linux-gnu, headers of /usr/include; the build machine's own
# libraries (/usr/lib/x86_64-linux-gnu) are never searched.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# pkg-config answers for the arm64 packages only: a library without its arm64 development
# package is missing, not taken from the build machine.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs and gtest's discovery run under qemu's user-mode emulation. qemu is given no
# -L: with a sysroot prefix every program that starts a thread spins; the arm64 loader and
# libc come from the multiarch packages instead.
find_program(VASH_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(VASH_QEMU_AARCH64)
  set(vash_emulator ${VASH_QEMU_AARCH64})
  if(VASH_ARM64_LIBS)
    list(APPEND vash_emulator -E LD_LIBRARY_PATH=${VASH_ARM64_LIBS})
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${vash_emulator})
endif()
