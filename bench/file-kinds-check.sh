#!/usr/bin/env bash
# Checks that the command-line tools refuse what is not a regular file, at
# once and with what it is (run by CTest):
#   bench/file-kinds-check.sh TAVRIN_SEARCH TAVRIN_CSV
# A named pipe must not wait for a writer and a device must not be read: each
# run is given a few seconds, far more than a refusal takes.
set -uo pipefail
search="$1"
csv="$2"
dir="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-kinds.XXXXXX")"
work="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-kinds-run.XXXXXX")"
trap 'rm -rf "$dir" "$work"' EXIT
failures=0

printf 'alpha,1\nbeta,2\n' >"$dir/text"
: >"$dir/empty"
mkdir "$dir/folder"
mkfifo "$dir/pipe"
# name | path | expected refusal (empty: the tool succeeds)
cases=(
    "regular file|$dir/text|"
    "empty file|$dir/empty|"
    "folder|$dir/folder|is a folder"
    "named pipe|$dir/pipe|is a named pipe, not a file"
    "/dev/null|/dev/null|is a device"
    "/dev/zero|/dev/zero|is a device"
)
if command -v python3 >/dev/null &&
    python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$dir/socket"; then
    cases+=("socket|$dir/socket|is a socket, not a file")
else
    echo "skip socket: python3 is not there to make one"
fi
count=${#cases[@]}
for ((i = 0; i < count; i++)); do
    IFS='|' read -r name path refusal <<<"${cases[$i]}"
    ln -s "$path" "$dir/link-$i"
    cases+=("link to $name|$dir/link-$i|$refusal")
done
if [ "$(id -u)" != 0 ]; then
    printf 'alpha\n' >"$dir/unreadable"
    chmod 200 "$dir/unreadable"
    cases+=("no read permission|$dir/unreadable|Permission denied")
fi

listing() { (cd "$dir" && find . -printf '%p %y %i\n' | sort); }
before="$(listing)"

# tool name | command line after the path
run() {
    local label="$1" name="$2" path="$3" refusal="$4"
    shift 4
    timeout 5 "$@" >"$work/out" 2>"$work/err" </dev/null
    local status=$?
    local err
    err="$(cat "$work/err")"
    if [ "$status" = 124 ]; then
        echo "FAIL $label $name: still running after 5 s"
        failures=$((failures + 1))
    elif [ -z "$refusal" ]; then
        if [ "$status" != 0 ]; then
            echo "FAIL $label $name: exit $status: $err"
            failures=$((failures + 1))
        else
            echo "ok   $label $name"
        fi
    elif [ "$status" = 0 ]; then
        echo "FAIL $label $name: exit 0, expected \"$refusal\""
        failures=$((failures + 1))
    elif [[ "$err" != *"$path $refusal"* && "$err" != *"$path) failed: $refusal"* ]]; then
        echo "FAIL $label $name: exit $status without \"$path $refusal\": $err"
        failures=$((failures + 1))
    else
        echo "ok   $label $name (exit $status)"
    fi
}

for entry in "${cases[@]}"; do
    IFS='|' read -r name path refusal <<<"$entry"
    run tavrin-search "$name" "$path" "$refusal" "$search" "$path" alpha
    run "tavrin-csv scan" "$name" "$path" "$refusal" "$csv" "$path" scan
    run "tavrin-csv --pread counts" "$name" "$path" "$refusal" "$csv" "$path" counts 0 --pread
done

if [ "$(listing)" != "$before" ]; then
    echo "FAIL the test folder changed:"
    diff <(echo "$before") <(listing)
    failures=$((failures + 1))
fi
if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
