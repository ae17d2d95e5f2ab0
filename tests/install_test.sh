#!/bin/sh
# Installs the build tree into a scratch prefix and checks what arrived there.
#   install_test.sh BUILD_DIR
set -eu
build_dir=$1
prefix=$(mktemp -d /tmp/beeperkit-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/beeperkit-genl" ] || { echo "install: no bin/beeperkit-genl" >&2; exit 1; }
# The example daemon, its page and unit, the C++ header and the udev rule.
for file in bin/beeperkit-volumed share/man/man1/beeperkit-volumed.1 \
    lib/systemd/system/beeperkit-volumed.service include/beeperkit/genl/channel.hpp \
    share/doc/beeperkit/examples/60-beeperkit-beeper.rules; do
    [ -e "$prefix/$file" ] || { echo "install: no $file" >&2; exit 1; }
done
sh "$(dirname "$0")/installed_tree_test.sh" "$prefix"
