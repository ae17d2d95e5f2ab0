# 32-bit little-endian ARM Linux, hard float (Debian's armhf), with Debian's
# cross compiler (g++-arm-linux-gnueabihf). Tests run under qemu-user: always
# through the emulator, since binfmt_misc may be absent.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(BEEPERKIT_TARGET_ROOT /usr/arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# -L makes qemu find the loader and libraries that the binaries name. The
# loader also reads the host's /etc/ld.so.cache, which lists libc6:armhf's
# libc where that is installed: another version than the loader's, with
# which a forked child dies. LD_LIBRARY_PATH, searched first, is /lib inside
# the target's root, so that the loader and libc are one package's.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm -L ${BEEPERKIT_TARGET_ROOT}
    -E LD_LIBRARY_PATH=/lib)
