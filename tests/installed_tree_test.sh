#!/bin/sh
# Checks an installed beeperkit tree, whether from `cmake --install` or from
# unpacked Debian packages: the files are there, the library and the commands
# need nothing from the C++ runtime, and programs that know the library only
# through the tree build and run: C through pkg-config, C++ through find_package,
# with the very commands that the README shows (for armhf too).
#   installed_tree_test.sh PREFIX
# CC and CXX name the compilers. For a cross build BEEPERKIT_TOOLCHAIN names
# the CMake toolchain file and BEEPERKIT_EMULATOR the user-mode emulator that
# runs the programs (which then find no generic netlink, and say so).
# BEEPERKIT_SANITIZER_FLAG (-fsanitize=...) is given for a sanitized build: the
# consumers are then built with it, and the runtime needs are not checked,
# since a sanitizer's runtime brings the C++ runtime along.
set -eu
sanitize=${BEEPERKIT_SANITIZER_FLAG:-}
c_sanitize=""
[ -z "$sanitize" ] || c_sanitize="$sanitize -fsanitize-link-c++-runtime -lstdc++"
prefix=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/beeperkit-consumer-XXXXXX)
trap 'rm -rf "$work"' EXIT

fail()
{
    echo "installed tree $prefix: $*" >&2
    exit 1
}

pc=$(find "$prefix" -name beeperkit.pc | head -n 1)
[ -n "$pc" ] || fail "no beeperkit.pc"
libdir=$(dirname "$(dirname "$pc")")
# A manual page as `cmake --install` leaves it, or compressed as a Debian package holds it.
expect_page() {
    [ -e "$prefix/share/man/$1" ] || [ -e "$prefix/share/man/$1.gz" ] || fail "not installed: $1"
}
expect_page man1/beeper-volume.1
expect_page man3/beeperkit.3
for f in bin/beeper-volume include/beeperkit/beeperkit_version.h include/beeperkit/util/parse.h \
         include/beeperkit/util/value_file.h include/beeperkit/genl/genl.h; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
for f in libbeeperkit.a cmake/beeperkit/beeperkitConfig.cmake \
         cmake/beeperkit/beeperkitConfigVersion.cmake cmake/beeperkit/beeperkitTargets.cmake; do
    [ -e "$libdir/$f" ] || fail "not installed: $libdir/$f"
done

# A shared library comes as the file, its SONAME link and the link for the linker.
binaries="$prefix/bin/beeper-volume"
# The probe, where the tree carries it (its package may be left out of an image).
if [ -e "$prefix/bin/beeperkit-genl" ]; then
    expect_page man1/beeperkit-genl.1
    binaries="$binaries $prefix/bin/beeperkit-genl"
fi
if [ -e "$libdir/libbeeperkit.so" ]; then
    [ -L "$libdir/libbeeperkit.so" ] || fail "libbeeperkit.so is not a link"
    [ -e "$libdir/libbeeperkit.so.0" ] || fail "no libbeeperkit.so.0"
    readelf -d "$libdir/libbeeperkit.so.0" | grep -q 'SONAME.*\[libbeeperkit\.so\.0\]' ||
        fail "SONAME is not libbeeperkit.so.0"
    binaries="$binaries $libdir/libbeeperkit.so.0"
fi
for binary in $binaries; do
    [ -z "$sanitize" ] || break
    if readelf -d "$binary" | grep NEEDED | grep -E 'libstdc\+\+|libgcc_s'; then
        fail "$binary needs the C++ runtime"
    fi
done

run()
{
    # shellcheck disable=SC2086
    LD_LIBRARY_PATH="$libdir" ${BEEPERKIT_EMULATOR:-} "$@"
}

# C, with pkg-config's flags and nothing else; then against the archive alone,
# linked by the C driver, which fails on any need of the C++ runtime.
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
cflags=$(pkg-config --cflags beeperkit)
libs=$(pkg-config --libs beeperkit)
# shellcheck disable=SC2086
"${CC:-cc}" -std=c11 -Wall -Wextra -Werror "$here/consumer/consumer.c" $cflags $libs \
    $c_sanitize -o "$work/consumer_c"
# shellcheck disable=SC2086
"${CC:-cc}" -std=c11 -Wall -Wextra -Werror "$here/consumer/consumer.c" $cflags \
    "$libdir/libbeeperkit.a" $c_sanitize -o "$work/consumer_c_static"
run "$work/consumer_c"
run "$work/consumer_c_static"

if [ -e "$prefix/bin/beeperkit-genl" ]; then
    run "$prefix/bin/beeperkit-genl" --help | grep -q '^usage: beeperkit-genl list$' ||
        fail "beeperkit-genl --help does not run"
fi

# C++, with find_package and the tree as a prefix; when cross compiling, the
# toolchain file adds the prefix to the roots that it confines searches to.
set -- "-DCMAKE_PREFIX_PATH=$prefix"
if [ -n "${BEEPERKIT_TOOLCHAIN:-}" ]; then
    set -- "$@" "-DCMAKE_TOOLCHAIN_FILE=$BEEPERKIT_TOOLCHAIN"
fi
[ -z "$sanitize" ] || set -- "$@" "-DCMAKE_CXX_FLAGS=$sanitize"
cmake -S "$here/consumer" -B "$work/cmake" -G Ninja "$@" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "the find_package consumer does not configure"; }
cmake --build "$work/cmake" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "the find_package consumer does not build"; }
run "$work/cmake/consumer_cpp"
run "$work/cmake/consumer_channel"
if [ -e "$libdir/libbeeperkit.so" ]; then
    run "$work/cmake/consumer_cpp_static"
fi

# The README's C++ program with its CMake project, cut from the README as
# printed: it builds against the tree and, where generic netlink is there,
# opens the controller.
readme="$here/../README.md"
mkdir "$work/readme"
(cd "$work/readme" && awk '/^### Linking from C\+\+$/ { section = 1 } section && /^```$/ { code = "" }
     section && code == "" && /^## / { exit }
     code != "" { print > code } section && /^```cmake$/ { code = "CMakeLists.txt" }
     section && /^```cpp$/ { code = "watch.cpp" }' code="" "$readme")
[ -s "$work/readme/CMakeLists.txt" ] && [ -s "$work/readme/watch.cpp" ] ||
    fail "the README's C++ example is not where it was"
cmake -S "$work/readme" -B "$work/readme/build" -G Ninja "$@" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "the README's CMake project does not configure"; }
cmake --build "$work/readme/build" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "the README's CMake project does not build"; }
if [ -z "${BEEPERKIT_EMULATOR:-}" ]; then
    [ "$(run "$work/readme/build/watch" nlctrl 1 1 0)" = "nlctrl: family 16, group notify" ] ||
        fail "the README's watch does not open the controller"
fi

# The README's one-line builds, run as printed (cc and c++ standing for the
# compilers named here) on its level.c and the watch.cpp cut out above.
awk '/^### Linking from C$/ { section = 1 } section && /^```$/ && code { exit }
     code { print } section && /^```c$/ { code = 1 }' "$readme" >"$work/readme/level.c"
grep -q 'write_file_value' "$work/readme/level.c" || fail "the README's level.c is not where it was"
# The lines that start with the compiler: a code span, or the comment atop level.c.
one_liners=$(sed -n -e 's|^/\* level\.c: \(cc .*\) \*/$|\1|p' \
    -e 's|.*`\(cc level\.c [^`]*\)`.*|\1|p' -e 's|.*`\(c++ -std=c++17 watch\.cpp [^`]*\)`.*|\1|p' \
    "$readme")
[ "$(printf '%s\n' "$one_liners" | wc -l)" -eq 3 ] ||
    fail "the README's one-line builds are not where they were: $one_liners"
printf '%s\n' "$one_liners" | while IFS= read -r line; do
    case $line in
    "cc "*) line="\"\${CC:-cc}\" ${line#cc } $c_sanitize" ;;
    "c++ "*) line="\"\${CXX:-c++}\" ${line#c++ } $sanitize" ;;
    esac
    (cd "$work/readme" && eval "$line") || fail "the README's build does not work: $line"
done
for level in "$work/readme/level" "$work/readme/a.out"; do
    : >"$work/value" # a value file is written, never made
    run "$level" "$work/value" 0x10 || fail "the README's level.c does not run ($level)"
    [ "$(cat "$work/value")" = 16 ] || fail "the README's level.c wrote '$(cat "$work/value")'"
done
if [ -z "${BEEPERKIT_EMULATOR:-}" ]; then
    [ "$(run "$work/readme/watch" nlctrl 1 1 0)" = "nlctrl: family 16, group notify" ] ||
        fail "the README's watch built by pkg-config does not open the controller"
fi
echo "installed tree test passed: $prefix"
