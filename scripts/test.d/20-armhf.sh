# 32-bit ARM (armhf): the whole suite under qemu-arm, then on a full ARM
# system (Debian's armhf kernel under qemu-system-arm, label "system"), against
# a model beeper driver built there against that kernel's headers; the same
# for the build with 64-bit time_t.
# packages: cmake ninja-build g++-arm-linux-gnueabihf libgtest-dev pkgconf binutils qemu-user qemu-system-arm cpio kmod make
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo_root"
ensure_architecture armhf
build_and_test armhf armhf-time64
