#!/usr/bin/env bash
# Checks the Debian packages as dpkg-buildpackage and debhelper make them from
# debian/: for the host with the test suite (and the source package), and
# cross-built for armhf. Each build works on a copy of the checkout in a
# scratch directory, since dpkg-buildpackage writes into the parent of the
# tree it builds. Then, without installing anything on this machine: lintian
# (any error or warning fails), control fields and contents, apt's simulated
# installation of both architectures' libraries side by side, and the
# packages unpacked into a scratch root with dpkg -x, where the unpacked
# command runs (under qemu-arm for armhf) against a private simulated beeper,
# the unpacked library exports exactly the public functions, the manual pages
# open by every name, and programs in C and C++ build against the unpacked
# tree and run. Last, a second build of each architecture (without the tests)
# must give the very same bytes. Whatever this machine has installed, the
# project's own packages among them, neither counts nor changes.
#   package_test.sh        (as scripts/test.d/75-package.sh runs it)
# Needs dpkg to know the armhf architecture and apt to list its packages.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
cd "$repo_root"

fail()
{
    echo "package check: $*" >&2
    exit 1
}

version=$(project_version)
changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
[ "$changelog_version" = "$version" ] ||
    fail "debian/changelog is at $changelog_version, CMakeLists.txt at $version: add a changelog entry"

lib_package=libbeeperkit${version%%.*}
# The packages of commands: each holds bin/NAME and its page NAME(1).
command_packages="beeper-volume beeperkit-genl beeperkit-volumed"
public_headers="util/parse.h util/value_file.h genl/genl.h genl/channel.h"
host_arch=$(dpkg --print-architecture)
scratch=$(mktemp -d /tmp/beeperkit-packages-XXXXXX)
# The package build's tests run some checks as an ordinary user, who must reach the build.
chmod 755 "$scratch"
# A failure while builds run in the background waits for them to end first.
trap 'wait; rm -rf "$scratch"' EXIT

# The checkout's files (committed or not, none that git ignores) copied to
# DIR/beeperkit-VERSION, and the packages built there for ARCH: BUILD is
# binary, or full for the source package too; any further arguments go to
# dpkg-buildpackage. SOURCE_DATE_EPOCH is left to
# dpkg-buildpackage, which takes it from debian/changelog.
build_packages()
{
    local dir=$1 arch=$2 build=$3
    shift 3
    local tree=$dir/beeperkit-$version
    mkdir -p "$tree"
    git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
        tar --null -T - -cf - | tar -xf - -C "$tree"
    # dpkg-buildpackage checks the compiler that CC names against the
    # architecture it builds for, before debian/rules sets the same names.
    # No compiler cache (CI's, for instance): each build compiles, so that
    # the second one shows what a build really makes.
    local triplet
    triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
    (
        cd "$tree"
        env -u SOURCE_DATE_EPOCH -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER \
            CC="$triplet-gcc" CXX="$triplet-g++" \
            dpkg-buildpackage -us -uc "--build=$build" "-a$arch" "-j$jobs" "$@"
    ) >"$dir/build.log" 2>&1 || { tail -n 60 "$dir/build.log"; fail "the $arch build failed (log above)"; }
    if grep 'warning: .*does not match CC system type' "$dir/build.log"; then
        fail "the $arch build did not use the $arch compiler throughout"
    fi
}

# Builds of build_packages started with `&`, waited for by wait_builds: a
# failed one has shown its log and fails the check.
build_pids=()
wait_builds()
{
    local pid status=0
    for pid in "${build_pids[@]}"; do
        wait "$pid" || status=1
    done
    build_pids=()
    [ $status -eq 0 ] || fail "a package build failed (its log above)"
}

# The packages for ARCH built again elsewhere, without the tests this time
# (they build and install nothing that is packaged), to compare with the first.
build_again()
{
    local arch=$1 profiles=() libc=""
    [ "$arch" = "$host_arch" ] || { profiles=("${armhf_profiles[@]}"); libc=$armhf_libc; }
    BEEPERKIT_SHLIBDEPS_ROOT=$libc DEB_BUILD_OPTIONS=nocheck \
        build_packages "$scratch/again-$arch" "$arch" binary "${profiles[@]}"
}

# The host's packages with the test suite, and the source package, which
# lintian checks too; armhf's cross-built, where the suite cannot run
# (20-armhf runs it under qemu-arm and on the ARM system). The two build side
# by side, each in a tree of its own: their serial parts (configuring, the
# tests' waits, debhelper, compressing) leave the cores to the other.
armhf_profiles=(-Pcross,nocheck)
# dpkg-shlibdeps reads armhf's C library from an unpacked copy of its package
# (debian/rules), so that the check needs nothing installed for it.
(cd "$scratch" && apt-get download -q libc6:armhf >/dev/null 2>&1) ||
    fail "apt-get download libc6:armhf failed"
armhf_libc=$scratch/libc6-armhf
dpkg-deb -R "$scratch"/libc6_*_armhf.deb "$armhf_libc"
build_packages "$scratch/$host_arch" "$host_arch" full &
build_pids+=($!)
BEEPERKIT_SHLIBDEPS_ROOT=$armhf_libc DEB_BUILD_OPTIONS=nocheck \
    build_packages "$scratch/armhf" armhf binary "${armhf_profiles[@]}" &
build_pids+=($!)
wait_builds
grep -E '^100% tests passed' "$scratch/$host_arch/build.log" ||
    fail "the $host_arch build ran no test suite"
# The second builds of both, for the comparison at the end, while the
# packages of the first are checked.
for arch in "$host_arch" armhf; do
    build_again "$arch" &
    build_pids+=($!)
done

for arch in "$host_arch" armhf; do
    status=0
    lintian --pedantic --display-info --display-experimental --show-overrides \
        --fail-on error,warning "$scratch/$arch/beeperkit_${version}_$arch.changes" \
        >"$scratch/lintian-$arch.log" 2>&1 || status=$?
    echo "lintian --pedantic, $arch: $(grep -vc '^running with root privileges' "$scratch/lintian-$arch.log") lines"
    grep -v '^running with root privileges' "$scratch/lintian-$arch.log" | sed 's/^/  /' || true
    [ $status -eq 0 ] || fail "lintian found errors or warnings in the $arch packages (exit status $status)"
done

# Each field of a package's control file, compared with a pattern.
expect_field()
{
    local deb=$1 field=$2 pattern=$3 value
    value=$(dpkg-deb -f "$deb" "$field")
    # shellcheck disable=SC2053
    [[ $value == $pattern ]] || fail "$(basename "$deb"): $field is '$value', not '$pattern'"
}

# A package holds exactly these files and links (a link as NAME -> TARGET).
expect_contents()
{
    local deb=$1
    shift
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {$1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print}' |
        sort >"$scratch/contents"
    printf '%s\n' "$@" | sort >"$scratch/expected"
    diff -u "$scratch/expected" "$scratch/contents" ||
        fail "$(basename "$deb") does not hold the expected files (- missing, + unexpected)"
}

# "function page" for each function of the interface list, the page that documents it.
man3_links=$(awk '/page [a-z_]+\.3/ { for (i = 1; i <= NF; i++) if ($i ~ /\.3$/) page = $i; next }
    /^ +[a-z_0-9]+;$/ { sub(/;/, "", $1); if ($1 ".3" != page) print $1, page }' cmake/libbeeperkit.map)
man3_pages=$(echo "$man3_links" | cut -d' ' -f1)

check_control_and_contents()
{
    local dir=$1 arch=$2 triplet=$3
    local lib="$dir/${lib_package}_${version}_$arch.deb"
    local dev="$dir/libbeeperkit-dev_${version}_$arch.deb"
    local libdir=./usr/lib/$triplet doc=./usr/share/doc package deb
    for package in $command_packages "$lib_package" libbeeperkit-dev; do
        deb=$dir/${package}_${version}_$arch.deb
        [ -f "$deb" ] || fail "not built: $deb"
        expect_field "$deb" Package "$package"
        expect_field "$deb" Architecture "$arch"
        expect_field "$deb" Version "$version"
        expect_field "$deb" Maintainer "?*"
        expect_field "$deb" Description "?*"
    done
    for package in $command_packages; do
        deb=$dir/${package}_${version}_$arch.deb
        expect_field "$deb" Multi-Arch foreign
        if [ "$package" = beeperkit-genl ]; then
            # The probe judges with the library's internal logic, so it carries the archive.
            expect_field "$deb" Depends "libc6 (>= 2.*)"
        elif [ "$package" = beeperkit-volumed ]; then
            # The daemon calls the channel, words its failures with
            # genl_open_error_text (since 0.3.0) and reads the change's nest
            # with genl_attr_nested, which the library has had since 0.4.0.
            expect_field "$deb" Depends "$lib_package (>= 0.4.0), libc6 (>= 2.*)"
        else
            # It calls only functions that the library has had since 0.1.0, as
            # debian/libbeeperkit0.symbols says.
            expect_field "$deb" Depends "$lib_package (>= 0.1.0), libc6 (>= 2.*)"
        fi
        local extra=()
        if [ "$package" = beeperkit-volumed ]; then
            # Its unit, installed and not enabled: no link under /etc.
            extra=(./usr/lib/systemd/system/beeperkit-volumed.service
                "$doc/$package/examples/60-beeperkit-beeper.rules")
        fi
        expect_contents "$deb" "./usr/bin/$package" "./usr/share/man/man1/$package.1.gz" \
            "$doc/$package/copyright" "$doc/$package/changelog.gz" "${extra[@]}"
    done
    # Nothing enables or starts the unit when the package is installed.
    local scripts
    scripts=$(dpkg-deb --ctrl-tarfile "$dir/beeperkit-volumed_${version}_$arch.deb" | tar -xO \
        --wildcards './post*' './pre*' 2>/dev/null || true)
    ! grep -E 'deb-systemd-helper (--quiet )?enable|deb-systemd-invoke (start|restart)' \
        <<<"$scripts" >/dev/null || fail "beeperkit-volumed's scripts enable or start its unit"
    expect_field "$lib" Section libs
    expect_field "$lib" Multi-Arch same
    expect_field "$lib" Depends "libc6 (>= 2.*)"
    expect_field "$dev" Section libdevel
    expect_field "$dev" Multi-Arch same
    expect_field "$dev" Depends "$lib_package (= $version)"
    [ "$(dpkg-deb --info "$lib" shlibs)" = "libbeeperkit ${version%%.*} $lib_package (>= $version)" ] ||
        fail "$(basename "$lib"): wrong shlibs: $(dpkg-deb --info "$lib" shlibs)"
    dpkg-deb --info "$lib" symbols | grep -x '\* Build-Depends-Package: libbeeperkit-dev' >/dev/null ||
        fail "$(basename "$lib"): no symbols file naming libbeeperkit-dev"

    expect_contents "$lib" "$libdir/libbeeperkit.so.0 -> libbeeperkit.so.$version" \
        "$libdir/libbeeperkit.so.$version" \
        "$doc/$lib_package/copyright" "$doc/$lib_package/changelog.gz"
    local man3=() function page
    while read -r function page; do
        man3+=("./usr/share/man/man3/$function.3.gz -> $page.gz")
    done <<<"$man3_links"
    expect_contents "$dev" ./usr/include/beeperkit/beeperkit_version.h \
        ./usr/include/beeperkit/genl/genl.h ./usr/include/beeperkit/genl/channel.h \
        ./usr/include/beeperkit/genl/channel.hpp ./usr/include/beeperkit/util/parse.h \
        ./usr/include/beeperkit/util/value_file.h \
        "$libdir/libbeeperkit.a" "$libdir/libbeeperkit.so -> libbeeperkit.so.0" \
        "$libdir/pkgconfig/beeperkit.pc" \
        "$libdir/cmake/beeperkit/beeperkitConfig.cmake" \
        "$libdir/cmake/beeperkit/beeperkitConfigVersion.cmake" \
        "$libdir/cmake/beeperkit/beeperkitTargets.cmake" \
        "$libdir/cmake/beeperkit/beeperkitTargets-none.cmake" \
        "$doc/libbeeperkit-dev/copyright" "$doc/libbeeperkit-dev/changelog.gz" \
        ./usr/share/man/man3/beeperkit.3.gz ./usr/share/man/man3/genl_channel.3.gz "${man3[@]}"
    for deb in "$dir"/*.deb; do
        printf '  %-44s %6s bytes, installed %s KiB\n' "$(basename "$deb")" \
            "$(stat -c %s "$deb")" "$(dpkg-deb -f "$deb" Installed-Size)"
    done
}

# Multi-Arch: same packages of two architectures share every path they both
# hold, and dpkg refuses to install them together unless those files are equal.
check_shared_files_equal()
{
    local package=$1 first=$2 second=$3
    dpkg-deb --info "$scratch/$first/${package}_${version}_$first.deb" md5sums | sort -k2 \
        >"$scratch/md5-$first"
    dpkg-deb --info "$scratch/$second/${package}_${version}_$second.deb" md5sums | sort -k2 \
        >"$scratch/md5-$second"
    join -j2 "$scratch/md5-$first" "$scratch/md5-$second" | awk '$2 != $3 {print $1; bad = 1}
        END {exit bad}' || fail "$package: files of one path differ between $first and $second"
}

# The project's packages as this machine has them (none, or some installed):
# the checks must leave that as it is.
our_installed_packages()
{
    local package arch
    for package in $command_packages "$lib_package" libbeeperkit-dev; do
        for arch in "$host_arch" armhf; do
            dpkg-query -W -f='${Package}:${Architecture} ${Version} ${Status}\n' \
                "$package:$arch" 2>/dev/null || true
        done
    done
}

# apt, in simulation, installs the host's and armhf's library and development
# packages together with the command: nothing is installed on this machine.
# It simulates on this machine's packages as if none of the project's were
# installed, so that each new one is installed whatever the machine has.
check_co_installation()
{
    local debs=() arch package
    for package in $command_packages; do
        debs+=("$scratch/$host_arch/${package}_${version}_$host_arch.deb")
    done
    for arch in "$host_arch" armhf; do
        for package in "$lib_package" libbeeperkit-dev; do
            debs+=("$scratch/$arch/${package}_${version}_$arch.deb")
        done
    done
    local ours
    ours=$(printf '%s|' $command_packages "$lib_package" libbeeperkit-dev)
    awk -v RS= -v ORS='\n\n' -v ours="^Package: (${ours%|})\n" '$0 !~ ours' \
        /var/lib/dpkg/status >"$scratch/status"
    apt-get install -s --no-install-recommends -o "Dir::State::status=$scratch/status" \
        "${debs[@]}" >"$scratch/apt.log" 2>&1 ||
        { cat "$scratch/apt.log"; fail "apt refuses to install both architectures together"; }
    for want in $(printf "%s:$host_arch " $command_packages) "$lib_package:$host_arch" \
                "$lib_package:armhf" "libbeeperkit-dev:$host_arch" "libbeeperkit-dev:armhf"; do
        grep -q "^Inst ${want%%:*} .*\[${want#*:}\]\|^Inst $want " "$scratch/apt.log" ||
            { cat "$scratch/apt.log"; fail "apt's simulation does not install $want"; }
    done
    echo "apt-get install -s of both architectures' library and -dev packages:"
    grep '^Inst ' "$scratch/apt.log" | sed 's/^/  /'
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
    output=$("$beeper_sim" --device "file:$device" -- "$@" "$cmd" 16) ||
        fail "beeper-volume 16 failed: $output"
    [ "$output" = "Starting PWM beeper volume test
Will change beeper volume to 16 
Finished volume change" ] || fail "beeper-volume 16 printed: $output"
    [ "$(od -An -v -tx1 "$device" | tr -s ' \n' ' ')" = " $record " ] ||
        fail "the device received: $(od -An -v -tx1 "$device")"
    echo "unpacked beeper-volume: usage text, and level 16 written as: $record"
}

# Every manual page name opens, by name through man's search and as a file with man -l.
check_unpacked_manual_pages()
{
    local mandir=$1/usr/share/man page
    for page in $command_packages; do
        MANWIDTH=80 man -M "$mandir" 1 "$page" | grep "^ *$page\b" >/dev/null || fail "man $page"
        MANWIDTH=80 man -l "$mandir/man1/$page.1.gz" | grep "^ *$page\b" >/dev/null || fail "man -l $page.1.gz"
    done
    for page in beeperkit genl_channel $man3_pages; do
        MANWIDTH=80 man -M "$mandir" 3 "$page" | grep "^ *$page\b" >/dev/null ||
            fail "man 3 $page does not open its page"
        MANWIDTH=80 man -l "$mandir/man3/$page.3.gz" | grep "^ *$page\b" >/dev/null ||
            fail "man -l $page.3.gz does not open its page"
    done
    echo "unpacked manual pages: $(printf '%s(1), ' $command_packages)beeperkit(3), genl_channel(3) and $(echo $man3_pages | wc -w) links, by man and man -l"
}

# The daemon's unit as systemd reads it: no unknown key or bad value, its
# command there, its manual page found; and its exposure as systemd-analyze
# security rates it (at most 1.0, "SAFE"). systemd reads it from a root of
# its own: this machine's units beside the unpacked unit and command.
check_unpacked_unit()
{
    local root=$1 unit=/usr/lib/systemd/system/beeperkit-volumed.service
    local units=$scratch/unit-root log exposure
    rm -rf "$units"
    mkdir -p "$units/usr/lib/systemd" "$units/usr/bin"
    cp -a /lib/systemd/system "$units/usr/lib/systemd/"
    cp "$root$unit" "$units$unit"
    cp "$root/usr/bin/beeperkit-volumed" "$units/usr/bin/"
    log=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$units" "$unit" 2>&1) ||
        fail "systemd-analyze verify of the unit: $log"
    [ -z "$log" ] || fail "systemd-analyze verify of the unit says: $log"
    exposure=$(systemd-analyze security --offline=yes --root="$units" "$unit" 2>&1 |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 1.0) }' ||
        fail "systemd-analyze security rates the unit's exposure ${exposure:-(none)}, above 1.0"
    echo "unpacked unit: systemd-analyze verify clean, security exposure $exposure"
}

check_unpacked()
{
    local arch=$1 triplet=$2 machine=$3 record=$4
    shift 4
    local root=$scratch/root-$arch
    mkdir -p "$root"
    for package in $command_packages "$lib_package" libbeeperkit-dev; do
        dpkg -x "$scratch/$arch/${package}_${version}_$arch.deb" "$root"
    done
    local libdir=$root/usr/lib/$triplet
    for binary in "$root/usr/bin/beeper-volume" "$libdir/libbeeperkit.so.$version"; do
        readelf -h "$binary" | grep "Machine: *$machine\$" >/dev/null ||
            fail "$binary is not built for $machine"
    done
    # shellcheck disable=SC2086
    CC=$triplet-gcc NM=$triplet-nm sh tests/exported_symbols.sh "$libdir/libbeeperkit.so.0" \
        "$root/usr/include/beeperkit" cmake/libbeeperkit.map debian/libbeeperkit0.symbols \
        $public_headers
    check_unpacked_command "$root" "$record" "$@"
    check_unpacked_manual_pages "$root"
    check_unpacked_unit "$root"
    # Installed under /usr, the .pc file names /usr itself; an unpacked tree is
    # a sysroot to pkg-config, which then prefixes its paths.
    grep -qx 'prefix=/usr' "$libdir/pkgconfig/beeperkit.pc" ||
        fail "the packaged beeperkit.pc does not name /usr as its prefix"
    PKG_CONFIG_SYSROOT_DIR=$root sh tests/installed_tree_test.sh "$root/usr"
}

installed_before=$(our_installed_packages)
[ -z "$installed_before" ] || printf 'installed on this machine before the checks:\n%s\n' "$installed_before"
host_triplet=$(dpkg-architecture -a"$host_arch" -qDEB_HOST_MULTIARCH)
echo "host packages ($host_arch):"
check_control_and_contents "$scratch/$host_arch" "$host_arch" "$host_triplet"
echo "armhf packages:"
check_control_and_contents "$scratch/armhf" armhf arm-linux-gnueabihf
for package in "$lib_package" libbeeperkit-dev; do
    check_shared_files_equal "$package" "$host_arch" armhf
done
check_co_installation

# The simulated beeper of the host build; it runs the armhf command through qemu-arm.
beeper_sim=$scratch/$host_arch/beeperkit-$version/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)/tests/sim/beeper-sim
if [ "$host_arch" = amd64 ]; then
    # The host's record: 64-bit time fields on amd64.
    host_record="$(printf '00 %.0s' {1..16})12 00 03 00 10 00 00 00"
    (
        export CC=gcc CXX=g++
        check_unpacked "$host_arch" "$host_triplet" "Advanced Micro Devices X86-64" \
            "$host_record" env "LD_LIBRARY_PATH=$scratch/root-$host_arch/usr/lib/$host_triplet"
    )
    # The .pc file names the plain system directories, which pkg-config leaves out.
    pc_flags=$(PKG_CONFIG_LIBDIR=$scratch/root-$host_arch/usr/lib/$host_triplet/pkgconfig \
        pkg-config --cflags --libs beeperkit | sed "s/ *$//")
    [ "$pc_flags" = "-I/usr/include/beeperkit -lbeeperkit" ] ||
        fail "pkg-config gives '$pc_flags' for the packaged .pc, not the plain system paths"
    echo "packaged beeperkit.pc: $pc_flags"
else
    echo "(unpacked checks of host packages are written for amd64; skipped on $host_arch)"
fi
armhf_record="$(printf '00 %.0s' {1..8})12 00 03 00 10 00 00 00"
(
    export CC=arm-linux-gnueabihf-gcc CXX=arm-linux-gnueabihf-g++
    export BEEPERKIT_TOOLCHAIN=$repo_root/cmake/toolchains/arm-linux-gnueabihf.cmake
    export BEEPERKIT_EMULATOR="qemu-arm -L /usr/arm-linux-gnueabihf"
    # shellcheck disable=SC2086
    check_unpacked armhf arm-linux-gnueabihf ARM "$armhf_record" \
        $BEEPERKIT_EMULATOR -E "LD_LIBRARY_PATH=$scratch/root-armhf/usr/lib/arm-linux-gnueabihf:/lib"
)

# The same checkout built again elsewhere gives the same bytes.
wait_builds
for arch in "$host_arch" armhf; do
    for deb in "$scratch/$arch"/*.deb; do
        again=$scratch/again-$arch/$(basename "$deb")
        [ -f "$again" ] || fail "the second $arch build made no $(basename "$deb")"
        cmp -s "$deb" "$again" || fail "$(basename "$deb") differs between two builds"
    done
    [ "$(ls "$scratch/$arch"/*.deb | wc -l)" -eq "$(ls "$scratch/again-$arch"/*.deb | wc -l)" ] ||
        fail "the second $arch build made other packages"
    echo "rebuilt $arch: $(ls "$scratch/$arch"/*.deb | wc -l) packages identical byte for byte" \
        "($(sha256sum "$scratch/$arch/${lib_package}_${version}_$arch.deb" | cut -c1-16)... for $lib_package)"
done
[ "$(our_installed_packages)" = "$installed_before" ] ||
    fail "the checks changed what this machine has installed of the project's packages"
echo "packages: host and armhf checked"
