#!/usr/bin/env bash
# scripts/board as a user runs it: a program of the host with its arguments,
# and a command of the board, each booting the board once. Their output must
# come back whole and in order, and their exit status be the command's own.
#   board_command_test.sh SCRIPTS_BOARD [OPTION...]
set -uo pipefail
board=("$@")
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
    local got status=0
    got=$("${board[@]}" "$@" 2>"$work/stderr") || status=$?
    # The kernel's time stamps differ from run to run.
    got=$(echo "$got" | sed 's/\[ *[0-9]*\.[0-9]*\] //')
    if [ "$status" -ne "$want_status" ]; then
        echo "FAIL: $name: exit status $status, wanted $want_status"
        cat "$work/stderr"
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

# The kernel log's problems follow the program's output.
check "a board command, the model reloaded" 0 "N
board-reload-model: beeper_model loaded with many_ops=1
Y
0
board: the kernel log shows problems:
board: kernel: WARNING: planted by board_command" -- sh -c 'cat /sys/module/beeper_model/parameters/many_ops
board-reload-model many_ops=1 | sed "s/, .*//"
cat /sys/module/beeper_model/parameters/many_ops; echo "$#"
echo "WARNING: planted by board_command" >/dev/kmsg'

[ $failures -eq 0 ] && echo "board_command: passed"
[ $failures -eq 0 ]
