# 64-bit ARM Linux (Debian's arm64), with Debian's cross compiler
# (g++-aarch64-linux-gnu). Tests run under qemu-user: always through the
# emulator, since binfmt_misc may be absent.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(BEEPERKIT_TARGET_ROOT /usr/aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# -L makes qemu find the loader and libraries that the binaries name.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -L ${BEEPERKIT_TARGET_ROOT}
    -E LD_LIBRARY_PATH=/lib)
