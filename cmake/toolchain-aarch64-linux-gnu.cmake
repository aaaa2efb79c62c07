# Cross build for 64-bit ARM with Debian's cross compiler (g++-aarch64-linux-gnu)
# and the arm64 builds of the libraries from Debian's multiarch packages
# (dpkg --add-architecture arm64; the :arm64 -dev packages; scripts/install-cross-deps).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
# Test programs run under qemu-user; the libraries they load come from the
# multiarch directories, where the arm64 dynamic loader finds them by itself.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "")
set(CMAKE_OBJCOPY aarch64-linux-gnu-objcopy CACHE FILEPATH "")

find_program(OTA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(OTA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OTA_QEMU_AARCH64})
endif()

# Headers and libraries from the arm64 packages only; programs (pkg-config, the
# code generators of the build) from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)

# pkg-config must read the arm64 .pc files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
