# 32-bit little-endian ARM Linux, hard float (Debian's armhf), with Debian's
# cross compiler (g++-arm-linux-gnueabihf). Tests run under qemu-user: always
# through the emulator, since binfmt_misc may be absent.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Debian's cross packages put the target's libc, loader and C++ runtime here.
set(BEEPERKIT_TARGET_ROOT /usr/arm-linux-gnueabihf)
# Searches stay inside the target's roots: the cross packages' own, and the
# caller's. Added to, never replaced, so that a caller's roots
# (-DCMAKE_FIND_ROOT_PATH) and prefixes (CMAKE_PREFIX_PATH, for instance an
# installed or unpacked tree of this architecture) are searched as given
# instead of being looked for under the cross packages' root.
string(REPLACE ":" ";" beeperkit_env_prefixes "$ENV{CMAKE_PREFIX_PATH}")
list(APPEND CMAKE_FIND_ROOT_PATH ${BEEPERKIT_TARGET_ROOT} ${CMAKE_PREFIX_PATH}
    ${beeperkit_env_prefixes})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L makes qemu find the loader and libraries that the binaries name. The
# loader also reads the host's /etc/ld.so.cache, which lists libc6:armhf's
# libc where that is installed: another version than the loader's, with
# which a forked child dies. LD_LIBRARY_PATH, searched first, is /lib inside
# the target's root, so that the loader and libc are one package's.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm -L ${BEEPERKIT_TARGET_ROOT}
    -E LD_LIBRARY_PATH=/lib)
