#!/usr/bin/env bash
# Boots Debian's armhf kernel under qemu-system-arm -M virt with an initramfs
# made here from an armhf build: our static init, the kernel modules it loads
# (evdev and two generic netlink families), the model beeper driver built here
# against that kernel's own headers, the installed beeper-volume with its libc
# and loader, and the test binaries at their build paths. The verdict is the
# init's marker line on the console: QEMU exits with 0 whatever happens inside.
#
#   run-board.sh --build DIR --init FILE [--tests "FILE..."] [--files "FILE..."] test
#   run-board.sh --build DIR --init FILE demo LEVEL
#
# --tests are the test binaries the board runs; --files are other binaries of
# the build that they start, placed at their own paths too. The kernel is
# cached under DIR/board/kernel or --kernel-cache DIR; BEEPERKIT_BOARD_TIMEOUT (seconds, default 300) ends a
# boot that gives no verdict.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=
init=
tests=
files=
target_root=/usr/arm-linux-gnueabihf
kernel_cache=
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --init) init=$2; shift 2 ;;
    --tests) tests=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --target-root) target_root=$2; shift 2 ;;
    --kernel-cache) kernel_cache=$2; shift 2 ;;
    *) break ;;
    esac
done
mode=${1:-}
case $mode in
test) init_args="test" ;;
demo) [ $# -eq 2 ] || { echo "usage: run-board.sh ... demo LEVEL" >&2; exit 2; }
      init_args="demo $2" ;;
*) echo "usage: run-board.sh --build DIR --init FILE [--tests ...] test | demo LEVEL" >&2
   exit 2 ;;
esac
if [ -z "$build" ] || [ ! -x "$init" ]; then
    echo "run-board.sh: --build DIR and --init FILE (executable) are needed" >&2
    exit 2
fi

board="$build/board"
mkdir -p "$board"
# evdev gives the model beeper its event node; drop_monitor and psample bring
# generic netlink families whose groups admit only privileged users, so that
# the suite's refused-join case has something real to be refused by; nlmon
# lets a test put a netlink tap in the model's path.
modules_wanted=(evdev drop_monitor psample nlmon)
kernel=$("$here/fetch-kernel.sh" --headers "${kernel_cache:-$board/kernel}" "${modules_wanted[@]}")
version=$(cat "$kernel/version")

# The model beeper driver, built out of the source tree against the kernel's
# headers with the compiler that built the kernel (its version, cross).
cross=arm-linux-gnueabihf-
compiler=$(cat "$kernel/headers/compiler")
command -v "$cross$compiler" >/dev/null || {
    echo "run-board.sh: $version was built with $compiler: apt-get install $compiler-${cross%-}" >&2
    exit 1
}
driver="$board/driver"
rm -rf "$driver"
cp -r "$here/driver" "$driver"
make -s -C "$kernel/headers/build" M="$driver" ARCH=arm CROSS_COMPILE="$cross" BEEPER_MODEL_WERROR=y modules

# The root file system of the board.
root="$board/root"
rm -rf "$root"
mkdir -p "$root/board" "$root/lib" "$root/tmp" "$root/dev" "$root/proc" "$root/sys"
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
install -m 0755 "$init" "$root/init"
# Loaded after the kernel's modules: see the end of /board/modules below.
"${cross}strip" --strip-debug -o "$root/board/beeper_model.ko" "$driver/beeper_model.ko"

# Modules in load order: each one's dependencies (modules.dep lists them the
# way modprobe loads them, last first), then the module itself.
dep="$kernel/lib/modules/$version/modules.dep"
: >"$root/board/modules"
order=()
for module in "${modules_wanted[@]}"; do
    line=$(grep -E "(^|/)$module\.ko(\.[a-z]+)?:" "$dep" || true)
    [ -n "$line" ] || continue # built in
    # shellcheck disable=SC2206
    chain=(${line//:/})
    for ((i = ${#chain[@]} - 1; i >= 1; i--)); do order+=("${chain[i]}"); done
    order+=("${chain[0]}")
done
for file in "${order[@]}"; do
    grep -qxF "/lib/modules/$version/$file" "$root/board/modules" && continue
    mkdir -p "$root/lib/modules/$version/$(dirname "$file")"
    cp "$kernel/lib/modules/$version/$file" "$root/lib/modules/$version/$file"
    echo "/lib/modules/$version/$file" >>"$root/board/modules"
done
echo /board/beeper_model.ko >>"$root/board/modules"

# Test binaries and what they start, each at its path in the build tree.
: >"$root/board/tests"
for file in $tests $files; do
    mkdir -p "$root$(dirname "$file")"
    cp "$file" "$root$file"
done
for file in $tests; do echo "$file" >>"$root/board/tests"; done

# The target's loader and every shared library that the binaries need.
needed_of() {
    readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}
queue=()
while IFS= read -r -d '' file; do
    if readelf -l "$file" 2>/dev/null | grep -q 'Requesting program interpreter'; then
        queue+=("$file")
    fi
done < <(find "$root" -type f -perm -u+x ! -name '*.ko' -print0)
loader=$(readelf -l "${queue[0]}" | sed -n 's/.*program interpreter: \(.*\)\]/\1/p')
cp -L "$target_root/lib/$(basename "$loader")" "$root$loader"
while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    for lib in $(needed_of "$file"); do
        [ -e "$root/lib/$lib" ] && continue
        [ -e "$target_root/lib/$lib" ] || { echo "run-board.sh: no $lib in $target_root/lib" >&2; exit 1; }
        cp -L "$target_root/lib/$lib" "$root/lib/$lib"
        queue+=("$root/lib/$lib")
    done
done

(cd "$root" && find . -print0 | cpio --null -o -H newc -R 0:0 --quiet) >"$board/initramfs.cpio"

console="$board/console-$mode.log"
append="console=ttyAMA0 panic=-1 rdinit=/init"
[ "$mode" = demo ] && append="$append quiet"
timeout_s=${BEEPERKIT_BOARD_TIMEOUT:-300}
start=$(date +%s)
status=0
timeout --kill-after=10 "$timeout_s" qemu-system-arm -M virt -cpu cortex-a15 -m 256 -smp 1 \
    -kernel "$kernel/vmlinuz" -initrd "$board/initramfs.cpio" -append "$append -- $init_args" \
    -display none -monitor none -nic none -no-reboot -serial "file:$console" </dev/null || status=$?
elapsed=$(($(date +%s) - start))
tr -d '\r' <"$console" >"$console.txt" && mv "$console.txt" "$console"

if [ "$mode" = demo ]; then
    if grep -q -- '^--- board demo end ---$' "$console"; then
        sed -n '/^--- board demo ---$/,/^--- board demo end ---$/p' "$console" | sed '1d;$d'
        exit 0
    fi
    cat "$console"
    echo "board: the demo did not finish (QEMU status $status after $elapsed s); console: $console" >&2
    exit 1
fi

cat "$console"
verdict=$(grep -a '^BEEPERKIT BOARD VERDICT:' "$console" | tail -n 1 || true)
if [ $status -eq 124 ] || [ $status -eq 137 ]; then
    echo "board: timed out after $timeout_s s without a verdict ($version)"
    exit 1
fi
if [ "$verdict" = "BEEPERKIT BOARD VERDICT: PASS" ]; then
    echo "board: passed on Debian's $version kernel in $elapsed s"
    exit 0
fi
echo "board: ${verdict:-no verdict on the console} ($version, $elapsed s)"
exit 1
