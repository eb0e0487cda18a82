# CMake toolchain file: cross-build for arm64 (aarch64) with Debian's own
# cross toolchain (crossbuild-essential-arm64) and multiarch libraries
# (dpkg --add-architecture arm64; LIBRARY-dev:arm64). scripts/build-arm64
# uses it and installs what it needs.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Every library must come from /usr/lib/aarch64-linux-gnu, never from the
# host's /usr/lib/x86_64-linux-gnu: a host archive would link into a broken
# executable or, worse, be picked silently where an arm64 one is missing.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LADEWART_CROSS_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${LADEWART_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LADEWART_CROSS_TRIPLET}-g++)
# The binutils of the target (strip, objdump, ...); the host's strip cannot
# read aarch64. CMake finds them by the compiler's prefix; named here too so
# that CPack's stripping never falls back on the host's.
find_program(CMAKE_STRIP ${LADEWART_CROSS_TRIPLET}-strip REQUIRED)
find_program(CMAKE_OBJDUMP ${LADEWART_CROSS_TRIPLET}-objdump)

# Debian's multiarch layout: the libraries in /usr/lib/aarch64-linux-gnu,
# headers in /usr/include (and /usr/include/aarch64-linux-gnu), no sysroot.
# find_library() searches lib/<CMAKE_LIBRARY_ARCHITECTURE> of each prefix,
# so it never sees the host's lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${LADEWART_CROSS_TRIPLET})
# Programs run on the build machine; libraries, headers and packages are the
# target's (the arch-independent config files in /usr/share are found too).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config: Debian 12 has no aarch64-linux-gnu-pkg-config, and the plain
# one reads the host's .pc files. PKG_CONFIG_LIBDIR replaces its default
# search path, so every pkg_check_modules() (present and future ones) sees
# only the arm64 .pc files and the arch-independent ones, and fails loudly
# when a library's -dev:arm64 package is missing. PKG_CONFIG_PATH from the
# caller's environment would add host directories again: cleared.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${LADEWART_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)

# Test programs (were they built) run under Debian's qemu-user-static.
find_program(LADEWART_QEMU qemu-aarch64-static)
if(LADEWART_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LADEWART_QEMU})
endif()
