# 32-bit x86 Linux with Debian's cross compiler (g++-i686-linux-gnu; not
# g++-multilib, which Debian will not install beside the ARM cross compiler).
#
# The x86_64 kernel runs these binaries natively, so generic netlink is real
# here. Only their loader, /lib/ld-linux.so.2, is missing unless libc6-i386 is
# installed, and that has no 32-bit C++ runtime. So the tests start through the
# loader that the cross packages ship, with their libraries: native code, the
# very libc and libstdc++ the binaries were linked against, no emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

set(BEEPERKIT_TARGET_ROOT /usr/i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR
    ${BEEPERKIT_TARGET_ROOT}/lib/ld-linux.so.2 --library-path ${BEEPERKIT_TARGET_ROOT}/lib)
