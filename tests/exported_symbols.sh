#!/bin/sh
# The library's interface list (the linker version script) is the one truth,
# and everything else agrees with it: the shared library exports exactly its
# functions, the public headers declare exactly them (no internal symbol leaks
# out, no public function is left hidden or unlisted), and the Debian symbols
# file names each with the version the list gives. The headers' functions come
# from the C compiler's own list of the prototypes it read (-aux-info), not
# from the export mark being checked.
#   exported_symbols.sh LIBRARY INCLUDE_DIR MAP SYMBOLS_FILE HEADER...
# CC names a GCC, NM the nm for the library's target.
set -eu
library=$1
include_dir=$(cd "$2" && pwd)
map=$3
symbols_file=$4
shift 4
work=$(mktemp -d /tmp/beeperkit-symbols-XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0

# The list: "name version" for each function, the version from its group's comment.
sed -n -e 's|.*/\* since \([0-9.]*\),.*|version \1|p' -e 's/^ *\([a-z_0-9]*\);$/\1/p' "$map" |
    awk '$1 == "version" { v = $2; next } { print $1, v }' | sort >"$work/listed"
cut -d' ' -f1 "$work/listed" >"$work/listed-names"
[ -s "$work/listed" ] || { echo "no functions listed in $map"; exit 1; }

for header in "$@"; do
    echo "#include \"$header\""
done >"$work/headers.c"
"${CC:-cc}" -std=c11 -fsyntax-only -aux-info "$work/prototypes" -I"$include_dir" \
    ${BEEPERKIT_EXTRA_INCLUDE:+-I"$BEEPERKIT_EXTRA_INCLUDE"} "$work/headers.c"
for header in "$@"; do
    grep -F "/* $include_dir/$header:" "$work/prototypes" || true
done | sed -n 's/.*[ *]\([A-Za-z_][A-Za-z0-9_]*\) (.*/\1/p' | sort -u >"$work/declared"

"${NM:-nm}" -D --defined-only --format=posix "$library" | cut -d' ' -f1 | sort -u >"$work/exported"

sed -n 's/^ \([A-Za-z_0-9]*\)@Base \([0-9.]*\)$/\1 \2/p' "$symbols_file" | sort >"$work/debian"

# Compares one list with the interface list: `what` names it.
compare() {
    if ! diff -u "$work/$2" "$work/$1" >"$work/diff"; then
        echo "$3 differ from the interface list $map (- listed only, + $3 only):"
        tail -n +3 "$work/diff" | grep '^[-+]'
        status=1
    fi
}
compare declared listed-names "the public headers' functions"
compare exported listed-names "the exported symbols"
compare debian listed "the symbols and versions of $symbols_file"
[ $status -eq 0 ] || exit 1
echo "$(wc -l <"$work/listed") functions listed, declared, exported and in the symbols file:"
tr '\n' ' ' <"$work/listed-names"
echo
