# 64-bit ARM (arm64): the whole suite under qemu-aarch64, then on a full ARM
# system (label "system"): Debian's 64-bit kernel under qemu-system-aarch64
# with a model beeper driver built there against that kernel's headers.
# packages: cmake ninja-build g++-aarch64-linux-gnu libgtest-dev pkgconf binutils qemu-user qemu-system-arm cpio kmod make
# architectures: arm64
# after: 20-armhf
# cost: 200
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo_root"
ensure_architecture arm64
build_and_test arm64
