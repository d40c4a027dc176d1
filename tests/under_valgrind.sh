#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the tool once under valgrind's memcheck in a fresh home directory and
# fails on any memory error or leak, any use of the heap at all, or an exit
# status other than the one expected. Passes only on valgrind's own word that it ran the tool and found
# nothing: a valgrind that cannot start exits 1, as the tool itself may.
# MK_VPN_KEY_TOOL in the environment names another tool, as for the tool
# tests. Skipped (77) where valgrind is not installed.
#   under_valgrind.sh TOOL INPUT EXPECTED_STATUS
set -euo pipefail
tool=${MK_VPN_KEY_TOOL:-$1} input=$2 expected_status=$3

if ! command -v valgrind >/dev/null; then
    echo "valgrind is not installed" >&2
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
log=$work/valgrind.log

status=0
printf '%b' "$input" | HOME=$work/home valgrind --log-file="$log" --leak-check=full \
    --show-leak-kinds=all --errors-for-leak-kinds=all "$tool" || status=$?
if ! grep -qF "== Command: $tool" "$log" 2>/dev/null ||
    ! grep -q '^==[0-9]*== ERROR SUMMARY: 0 errors from 0 contexts' "$log"; then
    echo "valgrind did not report a clean run of the tool (exit status $status)" >&2
    cat "$log" >&2 2>/dev/null || true
    exit 1
fi
# The key is never in memory that the tool does not clear itself.
if ! grep -q '^==[0-9]*==   total heap usage: 0 allocs, 0 frees, 0 bytes allocated$' "$log"; then
    echo "the tool used the heap" >&2
    cat "$log" >&2
    exit 1
fi
if [[ $status -ne $expected_status ]]; then
    echo "exit status $status, expected $expected_status" >&2
    exit 1
fi
