# The Debian packages, for the host and cross-built for armhf: built,
# linted, inspected, unpacked and run, rebuilt to the same bytes
# (tests/package_test.sh says what it checks), whatever this machine has
# installed; the daemon's unit checked by systemd-analyze.
# packages: cmake ninja-build g++ libgtest-dev pkgconf binutils dpkg-dev debhelper lintian crossbuild-essential-armhf g++-arm-linux-gnueabihf qemu-user man-db systemd
# architectures: armhf
# cost: 175
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
ensure_architecture armhf
"$repo_root/tests/package_test.sh"
