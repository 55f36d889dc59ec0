#!/usr/bin/env bash
# Checks what tavrin-csv writes for small tables (run by CTest):
#   bench/csv/output-check.sh TAVRIN_CSV
# Rows without a line break of their own get the document's line ending, and
# a byte order mark stays in front of the output.
set -euo pipefail
tool="$1"
dir="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-csv-check.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
failures=0

# name | input (printf format) | arguments | expected output (printf format)
check() {
    local name="$1" input="$2" args="$3" expected="$4"
    printf "$input" >"$dir/in.csv"
    # shellcheck disable=SC2086
    if ! "$tool" "$dir/in.csv" $args --out "$dir/out.csv" 2>"$dir/err.txt"; then
        echo "FAIL $name: tavrin-csv failed: $(cat "$dir/err.txt")"
        failures=$((failures + 1))
        return
    fi
    printf "$expected" >"$dir/expected.csv"
    if cmp -s "$dir/out.csv" "$dir/expected.csv"; then
        echo "ok   $name"
    else
        echo "FAIL $name: got $(od -An -c "$dir/out.csv" | tr -s ' ')"
        failures=$((failures + 1))
    fi
}

for mode in "" "--pread"; do
    check "CRLF without final newline $mode" 'h,v\r\nb,2\r\na,1' "sort 0 text --header $mode" \
        'h,v\r\na,1\r\nb,2\r\n'
    check "LF without final newline $mode" 'h,v\nb,2\na,1' "sort 0 text --header $mode" \
        'h,v\na,1\nb,2\n'
    check "CR without final newline $mode" 'h,v\rb,2\ra,1' "sort 0 text --header $mode" \
        'h,v\ra,1\rb,2\r'
    check "CRLF, filter keeps the last row $mode" 'h,v\r\nb,2\r\na,1' \
        "filter 0 equals a --header $mode" 'h,v\r\na,1\r\n'
    check "marked CRLF, no header $mode" '\xef\xbb\xbfb,2\r\na,1' "sort 0 text $mode" \
        '\xef\xbb\xbfa,1\r\nb,2\r\n'
    check "marked, dedupe all $mode" '\xef\xbb\xbfa,1\na,1\nb,2\n' "dedupe all $mode" \
        '\xef\xbb\xbfa,1\nb,2\n'
done
[[ $failures -eq 0 ]]
