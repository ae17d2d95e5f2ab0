# The development build (debug, warnings fatal) and its whole test suite.
# packages: cmake ninja-build g++ libgtest-dev pkgconf binutils iproute2
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo_root"
build_and_test dev
