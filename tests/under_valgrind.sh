#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the tool once under valgrind's memcheck in a fresh home directory and
# fails on any memory error or leak, any use of the heap but the directory
# stream that the C library makes for fdopendir, or an exit status other than
# the one expected. Passes only on valgrind's own word that it ran the tool and
# found nothing: a valgrind that cannot start exits 1, as the tool itself may.
# MK_VPN_KEY_TOOL in the environment names another tool, as for the tool
# tests. Skipped (77) where valgrind is not installed.
#   under_valgrind.sh TOOL INPUT EXPECTED_STATUS
set -euo pipefail
tool=${MK_VPN_KEY_TOOL:-$1} input=$2 expected_status=$3

if ! command -v valgrind >/dev/null; then
    echo "valgrind is not installed" >&2
    # Noted for the list of skipped tests that the run ends with.
    if [[ -n ${MK_VPN_KEY_SKIP_NOTE-} ]]; then
        mkdir -p "$(dirname "$MK_VPN_KEY_SKIP_NOTE")"
        printf '%s\tneeds valgrind, which is not installed\n' \
            "$(basename "$MK_VPN_KEY_SKIP_NOTE")" >"$MK_VPN_KEY_SKIP_NOTE"
    fi
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
log=$work/valgrind.log
heap=$work/heap.ms

status=0
printf '%b' "$input" | HOME=$work/home valgrind --log-file="$log" --leak-check=full \
    --show-leak-kinds=all --errors-for-leak-kinds=all \
    --xtree-memory=full --xtree-memory-file="$heap" "$tool" || status=$?
if ! grep -qF "== Command: $tool" "$log" 2>/dev/null ||
    ! grep -q '^==[0-9]*== ERROR SUMMARY: 0 errors from 0 contexts' "$log"; then
    echo "valgrind did not report a clean run of the tool (exit status $status)" >&2
    cat "$log" >&2 2>/dev/null || true
    exit 1
fi
# The key is never in memory that the tool does not clear itself. The heap
# holds only the directory stream with which housekeeping lists the settings
# directory: in the tree of all bytes taken from the heap, each place that
# took any is under fdopendir.
not_for_a_directory_stream=$(awk '
    /^n[0-9]+: [0-9]+ / { in_total = $3 == "totB"; next }
    !in_total { next }
    /^ n[0-9]+: [1-9][0-9]* / { if (place != "" && !streamed) print place; place = $0; streamed = 0 }
    / fdopendir / { streamed = 1 }
    END { if (place != "" && !streamed) print place }' "$heap")
if [[ -n $not_for_a_directory_stream ]]; then
    echo "the tool used the heap for more than a directory stream:" >&2
    printf '%s\n' "$not_for_a_directory_stream" >&2
    exit 1
fi
if [[ $status -ne $expected_status ]]; then
    echo "exit status $status, expected $expected_status" >&2
    exit 1
fi
