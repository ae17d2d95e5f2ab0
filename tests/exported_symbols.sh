#!/bin/sh
# The shared library exports exactly the functions that its public headers
# declare: no internal symbol leaks out, no public function is left hidden.
# The headers' functions come from the C compiler's own list of the
# prototypes it read (-aux-info), not from the export mark being checked.
#   exported_symbols.sh LIBRARY INCLUDE_DIR HEADER...
# CC names a GCC, NM the nm for the library's target.
set -eu
library=$1
include_dir=$(cd "$2" && pwd)
shift 2
work=$(mktemp -d /tmp/beeperkit-symbols-XXXXXX)
trap 'rm -rf "$work"' EXIT

for header in "$@"; do
    echo "#include \"$header\""
done >"$work/headers.c"
"${CC:-cc}" -std=c11 -fsyntax-only -aux-info "$work/prototypes" -I"$include_dir" \
    ${BEEPERKIT_EXTRA_INCLUDE:+-I"$BEEPERKIT_EXTRA_INCLUDE"} "$work/headers.c"
for header in "$@"; do
    grep -F "/* $include_dir/$header:" "$work/prototypes" || true
done | sed -n 's/.*[ *]\([A-Za-z_][A-Za-z0-9_]*\) (.*/\1/p' | sort -u >"$work/declared"

"${NM:-nm}" -D --defined-only --format=posix "$library" | cut -d' ' -f1 | sort -u >"$work/exported"

if ! diff -u "$work/declared" "$work/exported" >"$work/diff"; then
    echo "exported symbols differ from the public functions (- declared only, + exported only):"
    tail -n +3 "$work/diff" | grep '^[-+]'
    exit 1
fi
[ -s "$work/declared" ] || { echo "no public functions found in: $*"; exit 1; }
echo "$(wc -l <"$work/declared") exported symbols, each a public function and each public function exported:"
tr '\n' ' ' <"$work/exported"
echo
