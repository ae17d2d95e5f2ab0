# The Debian packages, for the host and for armhf, made by CPack from the
# shared builds, then checked without installing anything on this machine:
# control fields and contents with dpkg-deb, then the packages unpacked into a
# scratch root with dpkg -x, where the unpacked command runs (under qemu-arm
# for armhf) against a private simulated beeper, the unpacked library exports
# exactly the public functions, and programs in C and C++ build against the
# unpacked tree and run.
# packages: cmake ninja-build g++ libgtest-dev pkgconf binutils dpkg-dev file g++-arm-linux-gnueabihf qemu-user
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo_root"

version=$(project_version)
lib_package=libbeeperkit${version%%.*}
public_headers="util/parse.h util/value_file.h genl/genl.h"
scratch=$(mktemp -d /tmp/beeperkit-packages-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail()
{
    echo "package check: $*" >&2
    exit 1
}

build_packages()
{
    local preset=$1
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs" >/dev/null
    rm -f "build/$preset"/*.deb
    cpack --preset "$preset" >"$scratch/cpack-$preset.log" 2>&1 ||
        { cat "$scratch/cpack-$preset.log"; fail "cpack --preset $preset failed"; }
}

# Each field of a package's control file, compared with a pattern.
expect_field()
{
    local deb=$1 field=$2 pattern=$3 value
    value=$(dpkg-deb -f "$deb" "$field")
    # shellcheck disable=SC2053
    [[ $value == $pattern ]] || fail "$(basename "$deb"): $field is '$value', not '$pattern'"
}

# A package holds exactly these files and links, and nothing else.
expect_contents()
{
    local deb=$1
    shift
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$scratch/contents"
    printf '%s\n' "$@" | sort >"$scratch/expected"
    diff -u "$scratch/expected" "$scratch/contents" ||
        fail "$(basename "$deb") does not hold the expected files (- missing, + unexpected)"
}

check_control_and_contents()
{
    local dir=$1 arch=$2 triplet=$3
    local tool="$dir/beeper-volume_${version}_$arch.deb"
    local lib="$dir/${lib_package}_${version}_$arch.deb"
    local dev="$dir/libbeeperkit-dev_${version}_$arch.deb"
    local libdir=./usr/lib/$triplet
    for deb in "$tool" "$lib" "$dev"; do
        [ -f "$deb" ] || fail "not built: $deb"
        expect_field "$deb" Architecture "$arch"
        expect_field "$deb" Version "$version"
        expect_field "$deb" Maintainer "?*"
        expect_field "$deb" Description "?*"
    done
    expect_field "$tool" Package beeper-volume
    expect_field "$tool" Depends "$lib_package (>= $version), libc6 (>= 2.*)"
    expect_field "$lib" Package "$lib_package"
    expect_field "$lib" Section libs
    expect_field "$lib" Depends "libc6 (>= 2.*)"
    expect_field "$dev" Package libbeeperkit-dev
    expect_field "$dev" Section libdevel
    expect_field "$dev" Depends "$lib_package (= $version)"
    [ "$(dpkg-deb --info "$lib" shlibs)" = "libbeeperkit ${version%%.*} $lib_package (>= $version)" ] ||
        fail "$(basename "$lib"): wrong shlibs: $(dpkg-deb --info "$lib" shlibs)"

    expect_contents "$tool" ./usr/bin/beeper-volume ./usr/share/man/man1/beeper-volume.1 \
        ./usr/share/doc/beeper-volume/copyright
    expect_contents "$lib" "$libdir/libbeeperkit.so.0" "$libdir/libbeeperkit.so.$version" \
        "./usr/share/doc/$lib_package/copyright"
    local man3=()
    for page in beeperkit parse_long parse_ulong read_file_value write_file_value \
                genl_resolve_family genl_open_channel genl_close_channel genl_receive \
                genl_vreceive; do
        man3+=("./usr/share/man/man3/$page.3")
    done
    expect_contents "$dev" ./usr/include/beeperkit/beeperkit_version.h \
        ./usr/include/beeperkit/genl/genl.h ./usr/include/beeperkit/util/parse.h \
        ./usr/include/beeperkit/util/value_file.h \
        "$libdir/libbeeperkit.a" "$libdir/libbeeperkit.so" "$libdir/pkgconfig/beeperkit.pc" \
        "$libdir/cmake/beeperkit/beeperkitConfig.cmake" \
        "$libdir/cmake/beeperkit/beeperkitConfigVersion.cmake" \
        "$libdir/cmake/beeperkit/beeperkitTargets.cmake" \
        "$libdir/cmake/beeperkit/beeperkitTargets-minsizerel.cmake" \
        ./usr/share/doc/libbeeperkit-dev/copyright "${man3[@]}"
    for deb in "$tool" "$lib" "$dev"; do
        printf '  %-40s %6s bytes, installed %s KiB\n' "$(basename "$deb")" \
            "$(stat -c %s "$deb")" "$(dpkg-deb -f "$deb" Installed-Size)"
    done
}

# The unpacked command: its usage text, then one level written to a
# simulated beeper in a private mount namespace, checked to the byte.
check_unpacked_command()
{
    local root=$1 record=$2
    shift 2
    local cmd=$root/usr/bin/beeper-volume output status
    status=0
    output=$("$@" "$cmd") || status=$?
    [ $status -eq 1 ] || fail "usage: exit status $status, not 1"
    [ "$output" = "$cmd usage:
   $cmd <volume>
change beeper volume to level <volume>" ] || fail "usage text: $output"

    local device=$scratch/beeper0
    : >"$device"
    output=$(build/shared/tests/sim/beeper-sim --device "file:$device" -- "$@" "$cmd" 16) ||
        fail "beeper-volume 16 failed: $output"
    [ "$output" = "Starting PWM beeper volume test
Will change beeper volume to 16 
Finished volume change" ] || fail "beeper-volume 16 printed: $output"
    [ "$(od -An -v -tx1 "$device" | tr -s ' \n' ' ')" = " $record " ] ||
        fail "the device received: $(od -An -v -tx1 "$device")"
    echo "unpacked beeper-volume: usage text, and level 16 written as: $record"
}

check_unpacked()
{
    local dir=$1 arch=$2 triplet=$3 machine=$4 record=$5
    shift 5
    local root=$scratch/root-$arch
    mkdir -p "$root"
    for deb in "$dir"/*.deb; do
        dpkg -x "$deb" "$root"
    done
    local libdir=$root/usr/lib/$triplet
    for binary in "$root/usr/bin/beeper-volume" "$libdir/libbeeperkit.so.$version"; do
        readelf -h "$binary" | grep -q "Machine: *$machine\$" ||
            fail "$binary is not built for $machine"
    done
    # shellcheck disable=SC2086
    CC=$triplet-gcc NM=$triplet-nm sh tests/exported_symbols.sh "$libdir/libbeeperkit.so.0" \
        "$root/usr/include/beeperkit" $public_headers
    check_unpacked_command "$root" "$record" "$@"
    sh tests/installed_tree_test.sh "$root/usr"
}

build_packages shared
host_arch=$(dpkg --print-architecture)
host_triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
echo "host packages ($host_arch):"
check_control_and_contents build/shared "$host_arch" "$host_triplet"
# The host's record: 64-bit time fields on amd64.
if [ "$host_arch" = amd64 ]; then
    host_record="$(printf '00 %.0s' {1..16})12 00 03 00 10 00 00 00"
    (
        export CC=gcc CXX=g++
        check_unpacked build/shared "$host_arch" "$host_triplet" "Advanced Micro Devices X86-64" \
            "$host_record" env "LD_LIBRARY_PATH=$scratch/root-$host_arch/usr/lib/$host_triplet"
    )
else
    echo "(unpacked checks of host packages are written for amd64; skipped on $host_arch)"
fi

build_packages armhf-shared
echo "armhf packages:"
check_control_and_contents build/armhf-shared armhf arm-linux-gnueabihf
armhf_record="$(printf '00 %.0s' {1..8})12 00 03 00 10 00 00 00"
(
    export CC=arm-linux-gnueabihf-gcc CXX=arm-linux-gnueabihf-g++
    export BEEPERKIT_TOOLCHAIN=$repo_root/cmake/toolchains/arm-linux-gnueabihf.cmake
    export BEEPERKIT_EMULATOR="qemu-arm -L /usr/arm-linux-gnueabihf"
    # shellcheck disable=SC2086
    check_unpacked build/armhf-shared armhf arm-linux-gnueabihf ARM "$armhf_record" \
        $BEEPERKIT_EMULATOR -E "LD_LIBRARY_PATH=$scratch/root-armhf/usr/lib/arm-linux-gnueabihf"
)
echo "packages: host and armhf checked"
