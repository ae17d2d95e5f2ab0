# The whole test suite built with ThreadSanitizer (clang); any report fails.
# packages: cmake ninja-build clang-14 libclang-rt-14-dev g++ libgtest-dev pkgconf binutils iproute2
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo_root"
build_and_test tsan
