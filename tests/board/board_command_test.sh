#!/usr/bin/env bash
# scripts/board as a user runs it: a program of the host with its arguments,
# and a command of the board, each booting the board once. Their output must
# come back whole and in order, and their exit status be the command's own.
#   board_command_test.sh SCRIPTS_BOARD [OPTION...] -- RUN_BOARD_OPTION...
# (the options after -- are run-board.sh's, for the demo)
set -uo pipefail
board=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    board+=("$1")
    shift
done
[ $# -gt 0 ] && shift
demo_args=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A program of the user's: its arguments one a line, what the model driver
# and the installed command make of a level, then the status it is given.
cat >"$work/user-program" <<'PROGRAM'
#!/bin/sh
for arg in "$@"; do echo "arg: [$arg]"; done
echo "cwd: $(pwd)"
beeper-volume 21 >/dev/null && echo "beeper-volume: ok"
echo "many_ops: $(cat /sys/module/beeper_model/parameters/many_ops)"
echo "to stderr" >&2
exit "$1"
PROGRAM
chmod +x "$work/user-program"

# check NAME STATUS EXPECTED_OUTPUT -- [OPTION...] COMMAND...
check() {
    local name=$1 want_status=$2 want=$3
    shift 4
    local got status=0 err
    err=$(mktemp "$work/stderr.XXXXXX")
    got=$("${board[@]}" "$@" 2>"$err") || status=$?
    # The kernel's time stamps differ from run to run.
    got=$(echo "$got" | sed 's/\[ *[0-9]*\.[0-9]*\] //')
    if [ "$status" -ne "$want_status" ]; then
        echo "FAIL: $name: exit status $status, wanted $want_status"
        cat "$err"
        failures=$((failures + 1))
    fi
    if [ "$got" != "$want" ]; then
        echo "FAIL: $name: the output differs"
        diff <(echo "$want") <(echo "$got")
        failures=$((failures + 1))
    fi
}

check "a host program" 3 "arg: [3]
arg: [two words]
arg: []
cwd: /root
beeper-volume: ok
many_ops: Y
to stderr" -- --model-params many_ops=1 -- "$work/user-program" 3 "two words" ""

# Each boot after the first (which fetches the board's busybox) runs beside
# the others, in a subshell of its own whose report is shown after all ended.
parallel_pids=()
in_parallel() {
    local log=$work/parallel.${#parallel_pids[@]}
    (
        failures=0
        "$@"
        exit "$failures"
    ) >"$log" 2>&1 &
    parallel_pids+=($!)
}

# The kernel log's problems follow the program's output.
in_parallel check "a board command, the model reloaded" 0 "N
board-reload-model: beeper_model loaded with many_ops=1
Y
0
board: the kernel log shows problems:
board: kernel: WARNING: planted by board_command" -- sh -c 'cat /sys/module/beeper_model/parameters/many_ops
board-reload-model many_ops=1 | sed "s/, .*//"
cat /sys/module/beeper_model/parameters/many_ops; echo "$#"
echo "WARNING: planted by board_command" >/dev/kmsg'

# The README's example of one's own program on the board, as printed: its
# level.c built with the line shown, from a tree laid out as the source tree
# (the board build as build/board-armhf), then the run shown, whose output and
# status must be the ones printed. The compile line is armhf's: an arm64
# build's board runs the rest of the cases only.
readme_board_example() {
    local source build='' readme i
    source=$(cd "$(dirname "${board[0]}")/.." && pwd)
    readme=$source/README.md
    for ((i = 0; i < ${#board[@]} - 1; i++)); do
        [ "${board[$i]}" = --build ] && build=${board[$((i + 1))]}
    done
    if ! readelf -h "$build/beeper-volume" | grep -q 'Machine: *ARM$'; then
        echo "board_command: the README's board example is for armhf builds; not this one"
        return
    fi
    local tree=$work/readme compile run want status
    mkdir -p "$tree/build"
    ln -s "$source/util" "$source/genl" "$tree/"
    ln -s "$build" "$tree/build/board-armhf"
    awk '/^### Linking from C$/ { section = 1 } section && /^```$/ { exit }
         code { print } section && /^```c$/ { code = 1 }' "$readme" >"$tree/level.c"
    compile=$(sed -n 's/^    \$ \(arm-linux-gnueabihf-gcc .* level\.c .*\)$/\1/p' "$readme")
    run=$(sed -n 's/^    \$ scripts\/board \(--file level .*\)$/\1/p' "$readme")
    want=$(awk '/^    \$ scripts\/board --file level / { on = 1; next }
                on && /^    \$ echo \$\?$/ { exit } on { print substr($0, 5) }' "$readme")
    status=$(awk '/^    \$ scripts\/board --file level / { on = 1 }
                  on && /^    \$ echo \$\?$/ { getline; print substr($0, 5); exit }' "$readme")
    if [ -z "$compile" ] || [ -z "$run" ] || [ -z "$status" ] || [ ! -s "$tree/level.c" ]; then
        echo "FAIL: the README's board example is not where it was"
        failures=$((failures + 1))
        return
    fi
    if ! (cd "$tree" && eval "$compile"); then
        echo "FAIL: the README's compile line for the board failed: $compile"
        failures=$((failures + 1))
        return
    fi
    local words
    eval "words=($run)"
    cd "$tree" || return
    check "the README's board example" "$status" "$want" -- "${words[@]}"
    cd - >/dev/null || return
}
in_parallel readme_board_example

# Usage errors: one sentence and status 2, before anything is built or booted.
usage_case() {
    local name=$1 want=$2
    shift 2
    local status=0
    "${board[@]}" "$@" >/dev/null 2>"$work/stderr" || status=$?
    if [ "$status" -ne 2 ] || [ "$(head -n 1 "$work/stderr")" != "scripts/board: $want" ]; then
        echo "FAIL: usage: $name: status $status, first line of stderr:"
        head -n 1 "$work/stderr"
        failures=$((failures + 1))
    fi
}
usage_case "option without its value" "--kernel needs a value" --kernel
usage_case "an unknown kernel" "no kernel x86 (armmp or arm64)" --kernel x86 true
usage_case "a missing build" "--build /nonexistent: no such directory" --build /nonexistent true
usage_case "a missing file" "--file $work/none: no file $work/none" --file "$work/none" true
usage_case "a relative board path" "--file $work/user-program:root/x: the board path after \
the colon must be absolute" --file "$work/user-program:root/x" true
usage_case "no program" "no program to run (or --shell)"

# The program's lines come as it prints them: the first is read while the
# program still sleeps before its second.
streaming_check() {
    local streamed=no
    {
        IFS= read -r first
        if [ "$first" = first ] && ! IFS= read -r -t 3 _; then
            streamed=yes
        fi
        cat >/dev/null
    } < <("${board[@]}" -- sh -c 'echo first; sleep 8; echo second' 2>/dev/null)
    if [ "$streamed" != yes ]; then
        echo "FAIL: the program's first line did not come before its second was printed"
        failures=$((failures + 1))
    fi
}
in_parallel streaming_check

# The demo's level reaches the command whole, spaces and quotes included,
# and is judged as the native demo judges it.
demo_check() {
    local demo
    demo=$(bash "$(dirname "$0")/run-board.sh" "${demo_args[@]}" --work "$work/demo" demo '16 "17' 2>&1)
    if ! grep -qxF 'Value out of range, aborting' <<<"$demo" ||
        ! grep -qF '$ beeper-volume 16 "17 ' <<<"$demo"; then
        echo "FAIL: the demo's level was not passed intact:"
        echo "$demo"
        failures=$((failures + 1))
    fi
}
in_parallel demo_check

for i in "${!parallel_pids[@]}"; do
    wait "${parallel_pids[$i]}" || failures=$((failures + $?))
    cat "$work/parallel.$i"
done

[ $failures -eq 0 ] && echo "board_command: passed"
[ $failures -eq 0 ]
