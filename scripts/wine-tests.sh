#!/usr/bin/env bash
# Runs the Windows test program of each Windows build against the DLL beside
# it: the x86-64 DLL under wine64, then the shipped 32-bit DLL
# (build/win32/bin/roundcorner.dll) under Debian's 32-bit Wine. Both run the
# same tests; arguments go to both (--gtest_filter=..., say).
#
# On a kernel that cannot run 32-bit programs the 32-bit run is skipped, said
# in one line, and the summary counts it as skipped, never as passed. Exit
# status: 1 when either run fails.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/scripts/wine-env.sh"

# Runs one build's test program under its Wine; sets result to what the
# summary says of it.
failed=0
run_build() {
    local build="$1" status=0
    shift
    wine_use "$build"
    wine_prepare_prefix
    wine_start_server
    (cd "$ROOT/build/$build/bin" && "$WINE" windows_tests.exe "$@") || status=$?
    wine_stop_server
    if [ "$status" -eq 0 ]; then
        result=passed
    else
        result="FAILED (exit status $status)"
        failed=1
    fi
}

echo "-- the x86-64 DLL under wine64"
run_build win64 "$@"
result64="$result"

echo "-- the 32-bit DLL under the 32-bit Wine"
check=0
why="$(runs_32_bit_programs)" || check=$?
if [ "$check" -eq 0 ]; then
    run_build win32 "$@"
    result32="$result"
elif [ "$check" -eq 1 ]; then
    result32="SKIPPED, the DLL was not run: $why"
else
    echo "$why"
    result32="FAILED (no check of 32-bit execution)"
    failed=1
fi

echo "Windows tests: x86-64 DLL under wine64: $result64"
echo "Windows tests: 32-bit DLL under the 32-bit Wine: $result32"
exit "$failed"
