#!/usr/bin/env bash
# Fetches Debian's current ARM kernel of a flavour into a cache and prints the
# directory that holds it: vmlinuz, modules.dep and the named modules with
# everything they depend on; with --headers also, under headers/, that very
# kernel's headers and the build machine's kbuild, ready for building modules
# against it (headers/build). The packages are downloaded and unpacked, never
# installed.
#   fetch-kernel.sh [--flavour armmp|arm64] [--headers] CACHE_DIR MODULE...
# armmp (the default) is the 32-bit kernel of armhf, arm64 the 64-bit one. Needs
# the flavour's architecture in dpkg and its package lists (as root, for
# instance: dpkg --add-architecture arm64 && apt-get update). A kernel already
# in the cache is used again as long as it is still Debian's current one of its
# flavour, and as long as its files still have the hashes noted when it was
# unpacked (a damaged one is fetched again); each flavour keeps its own. The
# cache may be shared by several checkouts (CI keeps one under /var/cache).
set -euo pipefail

with_headers=
flavour=armmp
while [ $# -gt 0 ]; do
    case $1 in
    --headers) with_headers=1; shift ;;
    --flavour) flavour=$2; shift 2 ;;
    *) break ;;
    esac
done
case $flavour in
armmp) arch=armhf ;;
arm64) arch=arm64 ;;
*) echo "fetch-kernel: no kernel flavour $flavour (armmp or arm64)" >&2; exit 2 ;;
esac
cache=$1
shift
meta=linux-image-$flavour:$arch
# What a complete kernel in the cache holds, as its "complete" file says.
wanted="$*${with_headers:+ +headers}"

die() {
    echo "fetch-kernel: $*" >&2
    exit 1
}

dpkg --print-foreign-architectures | grep -x $arch >/dev/null ||
    die "dpkg does not know the $arch architecture; as root: dpkg --add-architecture $arch && apt-get update"

# One fetch at a time per cache, whatever shares it.
mkdir -p "$cache"
cache=$(cd "$cache" && pwd -P) # the headers' Makefile names it, whatever link led here
exec 9>"$cache/lock"
flock 9

# apt's queries take seconds each: while the package lists are those of the
# last resolution, its answer stands.
lists=/var/lib/apt/lists
resolved="$cache/resolved-$flavour"
# A kernel in the cache is complete once it holds what is asked for, each of
# its files as it was unpacked (sha256sums, written last but for "complete").
complete() {
    [ "$(cat "$1/complete" 2>/dev/null)" = "$wanted" ] &&
        (cd "$1" && sha256sum --check --quiet --status sha256sums 2>/dev/null)
}
if [ -s "$resolved" ] && complete "$cache/$(cat "$resolved")" &&
    [ -z "$(find "$lists" -maxdepth 1 -name "*${arch}_Packages*" -newer "$resolved" | head -n 1)" ]; then
    echo "$cache/$(cat "$resolved")"
    exit 0
fi

# The meta package depends on the versioned kernel package of the day.
package=$(apt-cache depends "$meta" 2>/dev/null |
    sed -n "s/^ *Depends: \(linux-image-[0-9][^ ]*-$flavour:$arch\).*/\1/p" | head -n 1)
[ -n "$package" ] || die "no $meta in the package lists; as root: apt-get update"

# 'URI' FILE SIZE HASH: the file name carries the package's version.
deb=$(apt-get download --print-uris "$package" | awk '{print $2; exit}')
[ -n "$deb" ] || die "apt-get cannot download $package"
kernel_dir="$cache/${deb%.deb}"
if complete "$kernel_dir"; then
    echo "${deb%.deb}" >"$resolved"
    echo "$kernel_dir"
    exit 0
fi

# Kernels of this flavour that are no longer current go; the others stay.
find "$cache" -mindepth 1 -maxdepth 1 -type d -name "linux-image-*-${flavour}_*_$arch" \
    ! -name "${deb%.deb}" -exec rm -rf {} +
work=$(mktemp -d "$cache/unpack-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "fetch-kernel: downloading $package ($deb)" >&2
# As root apt would hand the download to its _apt user, which may not write here.
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
download() {
    (cd "$work" && apt-get download -q "${sandbox[@]}" "$@") >&2 || die "download of $* failed"
}
download "$package"
dpkg-deb -x "$work/$deb" "$work/root"

version=$(basename "$(find "$work/root/lib/modules" -mindepth 1 -maxdepth 1 -type d | head -n 1)")
[ -n "$version" ] || die "$deb holds no kernel modules"
# The package ships no modules.dep (depmod makes it when it is installed).
depmod -b "$work/root" "$version"
modules="$work/root/lib/modules/$version"

rm -rf "$kernel_dir"
mkdir -p "$kernel_dir/lib/modules/$version"
cp "$work/root/boot/vmlinuz-$version" "$kernel_dir/vmlinuz"
cp "$modules/modules.dep" "$modules/modules.builtin" "$kernel_dir/lib/modules/$version/"
for module in "$@"; do
    line=$(grep -E "(^|/)$module\.ko(\.[a-z]+)?:" "$modules/modules.dep" || true)
    if [ -z "$line" ]; then
        grep -qE "(^|/)$module\.ko$" "$modules/modules.builtin" ||
            die "$version has no module $module"
        continue # built into the kernel
    fi
    for file in ${line//:/}; do
        mkdir -p "$kernel_dir/lib/modules/$version/$(dirname "$file")"
        cp "$modules/$file" "$kernel_dir/lib/modules/$version/$file"
    done
done

if [ -n "$with_headers" ]; then
    # The headers of this very package, and what they depend on: the common
    # headers (all architectures) and the build machine's kbuild (its tools).
    headers=linux-headers-${package#linux-image-}
    deps=$(apt-cache show "$headers" 2>/dev/null | sed -n 's/^Depends: //p' | head -n 1 |
        tr ',' '\n' | awk '{print $1}' | grep -E '^linux-(headers-.*-common|kbuild-.*)$' | xargs || true)
    [ "$(echo "$deps" | wc -w)" -eq 2 ] || die "cannot tell what $headers depends on"
    echo "fetch-kernel: downloading $headers and $deps" >&2
    # shellcheck disable=SC2086
    download "$headers" $deps
    for file in "$work"/linux-headers-*.deb "$work"/linux-kbuild-*.deb; do
        dpkg-deb -x "$file" "$kernel_dir/headers"
    done
    build_dir="$kernel_dir/headers/usr/src/linux-headers-$version"
    [ -f "$build_dir/Makefile" ] || die "$headers holds no $build_dir"
    # Its Makefile includes the common one by its absolute installed path.
    sed -i "s|^include /usr/src/|include $kernel_dir/headers/usr/src/|" "$build_dir/Makefile"
    ln -s "usr/src/linux-headers-$version" "$kernel_dir/headers/build"
    # The compiler the kernel was built with, for instance gcc-12.
    sed -n 's/^CC = .*)\(gcc-[0-9]*\)$/\1/p' "$build_dir/.kernelvariables" | head -n 1 >"$kernel_dir/headers/compiler"
fi
echo "$version" >"$kernel_dir/version"
(cd "$kernel_dir" && find . -type f ! -name sha256sums -print0 | sort -z | xargs -0 sha256sum >sha256sums)
echo "$wanted" >"$kernel_dir/complete"
echo "${deb%.deb}" >"$resolved"
echo "$kernel_dir"
