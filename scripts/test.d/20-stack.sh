# The stack use of every function of the library and the command, as the
# compiler reports it, in the debug and the release build: none above 2 KiB,
# but those that take the controller's reply whole, in a buffer of 8 KiB (the
# largest reply the kernel's controller builds), which get 8.5 KiB.
# packages: cmake ninja-build g++
# after: 10-native
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo_root"
for preset in dev release; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs" --target beeperkit beeper-volume >/dev/null
done
scripts/check-stack-usage --allow genl_resolve_family=8704 --allow resolve_family_group=8704 \
    2048 build/dev build/release
