# 32-bit ARM (armhf): the whole suite under qemu-arm, then on full ARM systems
# (label "system"): Debian's armhf kernel under qemu-system-arm, and Debian's
# 64-bit kernel under qemu-system-aarch64, which runs the armhf programs
# through its compat layer; each against a model beeper driver built there
# against that kernel's headers. The same for the build with 64-bit time_t.
# packages: cmake ninja-build g++-arm-linux-gnueabihf gcc-aarch64-linux-gnu libgtest-dev pkgconf binutils qemu-user qemu-system-arm cpio kmod make
# architectures: armhf arm64
# cost: 450
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo_root"
ensure_architecture armhf
ensure_architecture arm64
build_and_test armhf armhf-time64
