# clang-tidy, with the checks that .clang-tidy lists and justifies, is clean
# over the library, the commands, the daemon and the simulated beeper, with
# the project's headers that they include. The GoogleTest files are left out: nearly all of
# their time would go to matching inside GoogleTest's own headers.
# packages: clang-tidy cmake ninja-build g++ libgtest-dev git
# after: 10-native
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo_root"
cmake --preset dev >/dev/null
mapfile -t sources < <(git ls-files 'util/*.cpp' 'genl/*.cpp' 'tool/*.cpp' 'daemon/*.cpp' 'tests/sim/*.cpp')
log=$(mktemp /tmp/beeperkit-tidy-XXXXXX)
trap 'rm -f "$log"' EXIT
status=0
# One file a run: with two, clang-analyzer's va_list check carries state from
# the first file into the second and reports a va_start it made as missing.
printf '%s\0' "${sources[@]}" |
    xargs -0 -P "$jobs" -n 1 clang-tidy -p build/dev --quiet >"$log" 2>&1 || status=$?
grep -v ' warnings\( and [0-9]* errors\)\? generated\.$' "$log" || true
[ $status -eq 0 ] && echo "clang-tidy: clean over ${#sources[@]} files"
exit $status
