# Cross build for arm64 with Debian's cross toolchain (crossbuild-essential-arm64)
# and its multiarch libraries (libsystemd-dev:arm64, libgtest-dev:arm64,
# libgmock-dev:arm64, libstdc++6:arm64); scripts/install-deps.sh installs them.
#
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, CMake packages and pkg-config files of arm64 where multiarch
# puts them, under /usr beside the machine's own; programs (scdoc, gzip) of
# the build machine.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# Debian's name of the architecture, for the package that cpack builds.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)

# Test programs (and gtest's listing of their tests) run under qemu-user,
# which finds the loader and every library in the multiarch folders, the
# same glibc and libstdc++ builds as the programs were linked against.
# NOTE: not -L /usr/aarch64-linux-gnu: the cross loader there and the
# multiarch libc6:arm64 that the :arm64 libraries pull in are two builds of
# glibc, and a program that mixes them hangs in its first pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
