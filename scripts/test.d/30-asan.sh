# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang): the library, the tests, and the beeper-volume and beeper-sim binaries
# that the tests run. Any report ends the process that made it and fails its test.
# packages: cmake ninja-build clang-14 libclang-rt-14-dev g++ libgtest-dev pkgconf binutils iproute2
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo_root"
build_and_test asan
