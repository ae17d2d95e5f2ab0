#!/usr/bin/env bash
# Boots one of Debian's ARM kernels under QEMU's virt machine with an initramfs
# made here from an ARM build: our static init, the kernel modules it loads
# (evdev and two generic netlink families), the model beeper driver built here
# against that kernel's own headers, the installed build with its libc and
# loader, and the test binaries at their build paths. The verdict is the
# init's marker line on the console: QEMU exits with 0 whatever happens inside.
#
#   run-board.sh --build DIR --init FILE [OPTION...] test
#   run-board.sh --build DIR --init FILE [OPTION...] demo LEVEL
#   run-board.sh --build DIR --init FILE [OPTION...] run PROGRAM [ARG...]
#   run-board.sh --build DIR --init FILE [OPTION...] shell
#
# --kernel armmp (the default: Debian's armhf kernel, qemu-system-arm
# -cpu cortex-a15) or arm64 (Debian's 64-bit kernel, qemu-system-aarch64
# -cpu cortex-a72, which runs armhf programs through its 32-bit compat layer
# and arm64 ones natively). --tests are the test binaries the board runs;
# --files are other binaries of the build that they start, placed at their own
# paths too; --add HOST:BOARD copies a file or directory of the host to BOARD;
# --debs "FILE..." installs the build's packages (unpacked) instead of
# `cmake --install`; --busybox FILE puts a static busybox at /bin with its
# applets; --model-params "many_ops=1" loads the model with those; --cpus N
# boots N CPUs (1); --test-filter PATTERN runs only the tests that
# GoogleTest's --gtest_filter=PATTERN selects; --two-cpu-tests "FILE..." with
# --two-cpu-filter PATTERN boots two CPUs at least, runs the --tests with
# CPU 1 offline, as a board of one, then brings it online and runs those
# tests of these binaries (one boot for both). The kernel is cached under DIR/board/kernel or --kernel-cache DIR;
# the initramfs and console logs are made in --work DIR (DIR/board/KERNEL).
# BEEPERKIT_BOARD_TIMEOUT (seconds, default 300) ends a boot that gives no
# verdict; a shell has none.
#
# run: the program runs on the board with its arguments; its output is shown
# as it comes, then the kernel log's problems if any, and its exit status is
# this script's (1 when the board gives none). shell: the board's console on
# this terminal, until the shell ends.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=
init=
tests=
files=
target_root=/usr/arm-linux-gnueabihf
kernel_cache=
flavour=armmp
work=
debs=
busybox=
model_params=
cpus=1
test_filter=
two_cpu_tests=
two_cpu_filter=
adds=()
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --init) init=$2; shift 2 ;;
    --kernel) flavour=$2; shift 2 ;;
    --tests) tests=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --add) adds+=("$2"); shift 2 ;;
    --debs) debs=$2; shift 2 ;;
    --busybox) busybox=$2; shift 2 ;;
    --model-params) model_params=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --test-filter) test_filter=$2; shift 2 ;;
    --two-cpu-tests) two_cpu_tests=$2; shift 2 ;;
    --two-cpu-filter) two_cpu_filter=$2; shift 2 ;;
    --target-root) target_root=$2; shift 2 ;;
    --kernel-cache) kernel_cache=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) break ;;
    esac
done
usage() {
    echo "usage: run-board.sh --build DIR --init FILE [OPTION...] test | demo LEVEL | run PROGRAM [ARG...] | shell" >&2
    exit 2
}
mode=${1:-}
case $mode in
test | shell) [ $# -eq 1 ] || usage ;;
demo) [ $# -eq 2 ] || usage ;;
run) [ $# -ge 2 ] || usage ;;
*) usage ;;
esac
init_args=$mode
if [ -z "$build" ] || [ ! -x "$init" ]; then
    echo "run-board.sh: --build DIR and --init FILE (executable) are needed" >&2
    exit 2
fi
# The machine and the driver's build, by kernel.
case $flavour in
armmp) qemu=(qemu-system-arm -M virt -cpu cortex-a15 -m 256)
       kernel_arch=arm cross=arm-linux-gnueabihf- ;;
# Not -cpu max: its pointer authentication makes the emulation four times slower.
arm64) qemu=(qemu-system-aarch64 -M virt -cpu cortex-a72 -m 512)
       kernel_arch=arm64 cross=aarch64-linux-gnu- ;;
*) echo "run-board.sh: no kernel $flavour (armmp or arm64)" >&2; exit 2 ;;
esac

board=${work:-$build/board/$flavour}
mkdir -p "$board"
board=$(cd "$board" && pwd)
# evdev gives the model beeper its event node; drop_monitor and psample bring
# generic netlink families whose groups admit only privileged users, so that
# the suite's refused-join case has something real to be refused by; nlmon
# lets a test put a netlink tap in the model's path.
modules_wanted=(evdev drop_monitor psample nlmon)
kernel=$("$here/fetch-kernel.sh" --flavour "$flavour" --headers "${kernel_cache:-$build/board/kernel}" \
    "${modules_wanted[@]}")
version=$(cat "$kernel/version")

# The model beeper driver, built out of the source tree against the kernel's
# headers with the compiler that built the kernel (its version, cross): once
# for each kernel and state of its sources, kept beside the kernel in the
# cache for every board of that kernel (the boards of a build's tests, of
# several builds, of scripts/board), under the cache's lock.
compiler=$(cat "$kernel/headers/compiler")
command -v "$cross$compiler" >/dev/null || {
    echo "run-board.sh: $version was built with $compiler: apt-get install $compiler-${cross%-}" >&2
    exit 1
}
model_key=$( (cd "$here/driver" && find . -type f -print0 | sort -z | xargs -0 sha256sum
    "$cross$compiler" --version | head -n 1) | sha256sum | cut -c1-16)
model="$kernel/models/$model_key"
mkdir -p "$kernel/models"
(
    flock 8
    if [ -f "$model/beeper_model.ko" ] &&
        (cd "$model" && sha256sum --check --quiet --status beeper_model.ko.sha256 2>/dev/null); then
        exit 0
    fi
    driver=$(mktemp -d "$kernel/models/build-XXXXXX")
    trap 'rm -rf "$driver"' EXIT
    cp -r "$here/driver/." "$driver"
    # Without the kernel's vmlinux there is no BTF to make, as kbuild says each time.
    make -s -C "$kernel/headers/build" M="$driver" ARCH="$kernel_arch" CROSS_COMPILE="$cross" \
        BEEPER_MODEL_WERROR=y modules 2>&1 | { grep -v '^Skipping BTF generation' || true; } >&2
    [ -f "$driver/beeper_model.ko" ] || { echo "run-board.sh: the model driver did not build for $version" >&2; exit 1; }
    (cd "$driver" && sha256sum beeper_model.ko >beeper_model.ko.sha256)
    rm -rf "$model"
    mkdir -p "$model"
    mv "$driver/beeper_model.ko" "$driver/beeper_model.ko.sha256" "$model/"
) 8>"$kernel/models/lock"

# The root file system of the board.
root="$board/root"
rm -rf "$root"
mkdir -p "$root/board" "$root/lib" "$root/tmp" "$root/dev" "$root/proc" "$root/sys" "$root/root"
if [ -n "$debs" ]; then
    for deb in $debs; do dpkg-deb -x "$deb" "$root"; done
else
    DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
fi
install -m 0755 "$init" "$root/init"
echo "$flavour" >"$root/board/kernel"
echo "$model_params" >"$root/board/model-params"
echo "$test_filter" >"$root/board/test-filter"
echo "$two_cpu_filter" >"$root/board/two-cpu-filter"
: >"$root/board/two-cpu-tests"
if [ -n "$two_cpu_tests" ] && [ "$cpus" -lt 2 ]; then
    cpus=2
fi
# The program and its arguments, or the demo's level, exactly as given.
if [ "$mode" = run ] || [ "$mode" = demo ]; then
    shift
    printf '%s\0' "$@" >"$root/board/command"
fi
if [ -n "$busybox" ]; then
    mkdir -p "$root/bin"
    install -m 0755 "$busybox" "$root/bin/busybox"
    # The model's module again, with the parameters given (many_ops=1).
    printf '#!/bin/sh\nexec /init reload "$@"\n' >"$root/usr/bin/board-reload-model"
    chmod 0755 "$root/usr/bin/board-reload-model"
fi
for add in "${adds[@]}"; do
    from=${add%%:*}
    to=${add#*:}
    mkdir -p "$root$(dirname "$to")"
    cp -r "$from" "$root$to"
done
# Loaded after the kernel's modules: see the end of /board/modules below.
"${cross}strip" --strip-debug -o "$root/board/beeper_model.ko" "$model/beeper_model.ko"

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
# shellcheck disable=SC2086
for file in $tests $two_cpu_tests $files; do
    mkdir -p "$root$(dirname "$file")"
    cp "$file" "$root$file"
done
for file in $tests; do echo "$file" >>"$root/board/tests"; done
for file in $two_cpu_tests; do echo "$file" >>"$root/board/two-cpu-tests"; done

# The target's loader and every shared library that the binaries need.
needed_of() {
    readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}
queue=()
while IFS= read -r -d '' file; do
    if readelf -l "$file" 2>/dev/null | grep 'Requesting program interpreter' >/dev/null; then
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
        # The build's own shared libraries, installed or unpacked.
        [ -n "$(find "$root/usr/lib" -maxdepth 2 -name "$lib" 2>/dev/null | head -n 1)" ] && continue
        [ -e "$target_root/lib/$lib" ] || { echo "run-board.sh: no $lib in $target_root/lib" >&2; exit 1; }
        cp -L "$target_root/lib/$lib" "$root/lib/$lib"
        queue+=("$root/lib/$lib")
    done
done

(cd "$root" && find . -print0 | cpio --null -o -H newc -R 0:0 --quiet) >"$board/initramfs.cpio"

console="$board/console-$mode.log"
append="console=ttyAMA0 panic=-1 rdinit=/init"
[ "$mode" = test ] || append="$append quiet"
machine=("${qemu[@]}" -smp "$cpus" -kernel "$kernel/vmlinuz" -initrd "$board/initramfs.cpio"
    -append "$append -- $init_args" -display none -monitor none -nic none -no-reboot)

if [ "$mode" = shell ]; then
    # The terminal is the board's console; ^C goes to the board, not to QEMU.
    echo "board: Debian's $version kernel; the shell's exit powers the board off" >&2
    exec "${machine[@]}" -chardev stdio,id=console,signal=off -serial chardev:console
fi

# The console's lines between the run's two markers, each shown as it arrives.
show_program_part() {
    local line shown=
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        case $line in
        '--- board run ---') shown=1 ;;
        '--- board run end: exit status '*' ---') shown= ;;
        *) [ -z "$shown" ] || printf '%s\n' "$line" ;;
        esac
    done
}

timeout_s=${BEEPERKIT_BOARD_TIMEOUT:-300}
start=$(date +%s)
status=0
if [ "$mode" = run ]; then
    # The program's part of the console, as it comes; the whole is kept.
    # A line at a time, as it comes: awk (mawk) would read the console in
    # blocks and show a long-running program's lines only when it ends.
    timeout --kill-after=10 "$timeout_s" "${machine[@]}" -serial stdio </dev/null |
        tee "$console" | show_program_part || status=$?
    tr -d '\r' <"$console" >"$console.txt" && mv "$console.txt" "$console"
    exit_status=$(sed -n 's/^--- board run end: exit status \([0-9]*\) ---$/\1/p' "$console" | tail -n 1)
    # What kept the program from running, if anything did.
    grep '^board: FAIL' "$console" >&2 || true
    if [ -n "$exit_status" ]; then
        exit "$exit_status"
    fi
    echo "board: the program gave no exit status (QEMU status $status after $(($(date +%s) - start)) s); console: $console" >&2
    exit 1
fi
timeout --kill-after=10 "$timeout_s" "${machine[@]}" -serial "file:$console" </dev/null || status=$?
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
