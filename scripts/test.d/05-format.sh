# Every C and C++ source in the tree is clang-format clean.
# packages: clang-format git
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo_root"
git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror
echo "clang-format: clean"
