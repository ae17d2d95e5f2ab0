# The figures of the hardening checks, which ctest keeps to itself: the load
# test's message rate (informational), heap allocations counted, faults
# injected. The checks themselves pass or fail in the native and sanitizer steps.
# packages: cmake ninja-build g++ libgtest-dev
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo_root"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs" >/dev/null
for binary in genl_load_tests heap_tests genl_fault_tests beeper_volume_tests beeperkit_tests; do
    output=$(build/dev/tests/$binary 2>&1) || { echo "$output"; exit 1; }
    echo "$output" | grep -E '^(load|heap|overrun):|faults injected' || true
done
