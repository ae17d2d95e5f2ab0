# Each libFuzzer harness for a bounded time from the committed seeds; any
# finding fails (BEEPERKIT_FUZZ_SECONDS sets the time, 45 s by default). A
# longer run is scripts/fuzz SECONDS.
# packages: cmake ninja-build clang-14 libclang-rt-14-dev g++
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
"$repo_root/scripts/fuzz" "${BEEPERKIT_FUZZ_SECONDS:-45}"
