#!/bin/sh
# Installs the build tree into a scratch prefix and checks what arrived there.
#   install_test.sh BUILD_DIR
set -eu
build_dir=$1
prefix=$(mktemp -d /tmp/beeperkit-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/beeperkit-genl" ] || { echo "install: no bin/beeperkit-genl" >&2; exit 1; }
sh "$(dirname "$0")/installed_tree_test.sh" "$prefix"
