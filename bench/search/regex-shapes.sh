#!/usr/bin/env bash
# Regular expressions of the shapes that once were slow, side by side with
# ripgrep on one log: for each, Tavrin's search (wall time and processor
# time per search, opening and indexing left out) and ripgrep's (wall time
# and user + system under /usr/bin/time), and a
# check that both count the same matches (ripgrep's -o lines). Wall times
# are medians of three runs of each side. The last rows ignore case in two
# ways: the pattern behind the inline option (?i) with Tavrin's option
# off ("--case"), and the same pattern with the option set (ripgrep's -i),
# which should run alike.
#   bench/search/regex-shapes.sh FILE [BUILD_DIR]
# ripgrep runs with --no-mmap (its fastest mode on this kind of machine),
# and with -P for the patterns its own engine does not read (\Q…\E). The
# machine's load is printed before and after: wall times of both sides
# depend on it, processor times much less.
set -euo pipefail
file="$1"
build="${2:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
tool="$build/bench/search/tavrin-search"
# Each shape: the pattern, ripgrep's flags, Tavrin's flags.
patterns=(
    '(.+?)=(.+?) '
    ' .+?=.+? .+?=.+? status=5'
    '[^ ]+\s\p{L}+[ \t]+[^ ]+\Q=\E\d+'
    'user=(.+?) took=(\d+)ms'
    '(?:\w+=.+? )+status=500'
    '\[(.+?)\] (.+?)\.go:(\d+)'
    'ERROR.+?status=5\d\d'
    '(?i) .+?=.+? .+?=.+? status=5'
    '(?i)ERROR.+?status=5\d\d'
    'error'
    '(?i)error'
    'took=\d+ms status=50[03]'
    '(?i)took=\d+ms status=50[03]'
)
rg_flags=('' '-i' '-P' '' '' '' '-i' '' '' '-i' '' '-i' '')
tavrin_flags=('--case' '' '--case' '--case' '--case' '--case' '' '--case' '--case' '' '--case' '' '--case')
out=$(mktemp)
trap 'rm -f "$out"' EXIT
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

cat "$file" >/dev/null
echo "file: $file ($(stat -c %s "$file") bytes); $(nproc) processors; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| pattern | Tavrin wall | Tavrin user+sys | rg wall | rg user+sys | matches (Tavrin / rg -o) |"
echo "|---|---|---|---|---|---|"
for k in "${!patterns[@]}"; do
    pattern=${patterns[k]} rgflags=${rg_flags[k]} tflags=${tavrin_flags[k]}
    # shellcheck disable=SC2086
    "$tool" "$file" "$pattern" --regex $tflags --repeat 3 >"$out" 2>&1 || true
    twall=$(grep -o -E 'best of runs [0-9. ]+' "$out" | awk '{for (i = 4; i <= NF; ++i) print $i}' | median)
    tcpu=$(grep -E '^search processor:' "$out" | awk '{print $3}')
    tcount=$(grep -E '^matches:' "$out" | awk '{print $2}')
    walls=() cpus=()
    for _ in 1 2 3; do
        # shellcheck disable=SC2086
        /usr/bin/time -f '%e %U %S' -o "$out" rg --no-mmap $rgflags -c -- "$pattern" "$file" >/dev/null || true
        # The last line: /usr/bin/time notes a non-zero status (no match) above it.
        walls+=("$(tail -1 "$out" | awk '{print $1}')")
        cpus+=("$(tail -1 "$out" | awk '{printf "%.2f", $2 + $3}')")
    done
    # shellcheck disable=SC2086
    rcount=$(rg --no-mmap $rgflags -o -- "$pattern" "$file" | wc -l || true)
    check="$tcount / $rcount"
    [ "$tcount" = "$rcount" ] || check="$check DIFFERS"
    # Which way the case is ignored: ripgrep's -i is the option set in Tavrin.
    note=${rgflags:+ ($rgflags)}
    [ "$rgflags" = -i ] && note=" (-i; Tavrin with the option set)"
    echo "| \`$pattern\`$note | $twall s | $tcpu s | $(printf '%s\n' "${walls[@]}" | median) s | $(printf '%s\n' "${cpus[@]}" | median) s | $check |"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
