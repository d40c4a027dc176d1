#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the tool once under valgrind's memcheck in a fresh home directory and
# fails on any memory error or leak, or an exit status other than the one
# expected. Skipped (77) where valgrind is not installed.
#   under_valgrind.sh TOOL INPUT EXPECTED_STATUS
set -euo pipefail
tool=$1 input=$2 expected_status=$3
memory_error_status=99

if ! command -v valgrind >/dev/null; then
    echo "valgrind is not installed" >&2
    exit 77
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

status=0
printf '%b' "$input" | HOME=$home valgrind --quiet --error-exitcode=$memory_error_status \
    --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all "$tool" || status=$?
if [[ $status -ne $expected_status ]]; then
    echo "exit status $status, expected $expected_status" >&2
    exit 1
fi
