# What every toolchain file here shares: searches confined to the target's
# roots. The including file sets BEEPERKIT_TARGET_ROOT, where Debian's cross
# packages put the target's libc, loader and C++ runtime.
#
# The cross packages' root and the caller's are searched. Added to, never
# replaced, so that a caller's roots (-DCMAKE_FIND_ROOT_PATH) and prefixes
# (CMAKE_PREFIX_PATH, for instance an installed or unpacked tree of this
# architecture) are searched as given instead of being looked for under the
# cross packages' root.
string(REPLACE ":" ";" beeperkit_env_prefixes "$ENV{CMAKE_PREFIX_PATH}")
list(APPEND CMAKE_FIND_ROOT_PATH ${BEEPERKIT_TARGET_ROOT} ${CMAKE_PREFIX_PATH}
    ${beeperkit_env_prefixes})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
