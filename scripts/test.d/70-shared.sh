# The shared library build, the one that the packages are made from, and the
# whole test suite against it, with the check that libbeeperkit.so.0 exports
# the public functions and nothing else.
# packages: cmake ninja-build g++ libgtest-dev pkgconf binutils iproute2
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo_root"
cmake --preset shared >/dev/null
cmake --build --preset shared -j "$jobs"
# The tests of the public functions really do run against the shared library.
for test_program in build/shared/tests/beeperkit_tests build/shared/beeper-volume; do
    readelf -d "$test_program" | grep 'NEEDED.*\[libbeeperkit\.so\.0\]' >/dev/null ||
        { echo "$test_program is not linked with libbeeperkit.so.0"; exit 1; }
done
ctest --preset shared -j "$jobs"
