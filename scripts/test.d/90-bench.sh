# The benchmarks build and each runs once, briefly; no time is checked here
# (scripts/bench without --quick measures; see BENCHMARKS.md).
# packages: cmake ninja-build g++ pkgconf libbenchmark-dev libnl-genl-3-dev libmnl-dev evemu-tools hyperfine valgrind strace jq
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
"$repo_root/scripts/bench" --quick >/dev/null
echo "benchmarks: built and ran once"
