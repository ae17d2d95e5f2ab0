# 32-bit x86: the whole suite, run natively on the x86_64 kernel (generic
# netlink is real here), with 32-bit and with 64-bit time_t.
# packages: cmake ninja-build g++-i686-linux-gnu libgtest-dev pkgconf binutils iproute2
# cost: 165
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo_root"
build_and_test i686 i686-time64
