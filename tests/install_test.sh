#!/bin/sh
# Installs the build tree into a scratch prefix, then builds and runs a C
# program with nothing but cc and pkg-config's flags for beeperkit.
set -eu
build_dir=$1
consumer=$2
prefix=$(mktemp -d /tmp/beeperkit-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
for f in bin/beeper-volume include/beeperkit/util/parse.h include/beeperkit/util/value_file.h \
         include/beeperkit/genl/genl.h; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
pc_dir=$(dirname "$(find "$prefix" -name beeperkit.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs beeperkit)
# shellcheck disable=SC2086
"${CC:-cc}" -std=c11 -Wall -Werror "$consumer" $flags ${CFLAGS:-} -o "$prefix/consumer"
${BEEPERKIT_EMULATOR:-} "$prefix/consumer"

# The command needs nothing from the C++ runtime on the device. A sanitizer's
# runtime brings it along, so a sanitized build cannot show that.
case "${CFLAGS:-}" in *-fsanitize=*)
    echo "install test passed (sanitized build: runtime dependencies not checked)"
    exit 0 ;;
esac
needed=$(readelf -d "$prefix/bin/beeper-volume" | grep NEEDED || true)
echo "$needed"
if echo "$needed" | grep -E 'libstdc\+\+|libgcc_s'; then
    echo "beeper-volume needs the C++ runtime"
    exit 1
fi
echo "install test passed"
