#!/usr/bin/env bash
# Regular expressions of the shapes that once were slow, side by side with
# ripgrep on one log: for each, Tavrin's search (best wall time of three and
# processor time per search, opening and indexing left out) and ripgrep's
# (median of three: wall time and user + system under /usr/bin/time), and a
# check that both count the same matches (ripgrep's -o lines).
#   bench/search/regex-shapes.sh FILE [BUILD_DIR]
# ripgrep runs with --no-mmap (its fastest mode on this kind of machine),
# and with -P for the patterns its own engine does not read (\Q…\E). The
# machine's load is printed before and after: wall times of both sides
# depend on it, processor times much less.
set -euo pipefail
file="$1"
build="${2:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
tool="$build/bench/search/tavrin-search"
# pattern, ripgrep flags, Tavrin flags (one line each, fields split by tabs)
shapes=$(cat <<'LIST'
(.+?)=(.+?) 		--case
 .+?=.+? .+?=.+? status=5	-i	
[^ ]+\s\p{L}+[ \t]+[^ ]+\Q=\E\d+	-P	--case
user=(.+?) took=(\d+)ms		--case
(?:\w+=.+? )+status=500		--case
\[(.+?)\] (.+?)\.go:(\d+)		--case
ERROR.+?status=5\d\d	-i	
LIST
)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

cat "$file" >/dev/null
echo "file: $file ($(stat -c %s "$file") bytes); $(nproc) processors; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| pattern | Tavrin wall | Tavrin user+sys | rg wall | rg user+sys | matches (Tavrin / rg -o) |"
echo "|---|---|---|---|---|---|"
while IFS=$'\t' read -r pattern rgflags tflags; do
    # shellcheck disable=SC2086
    "$tool" "$file" "$pattern" --regex $tflags --repeat 3 >"$out" 2>&1 || true
    twall=$(grep -E '^search:' "$out" | awk '{print $2}')
    tcpu=$(grep -E '^search processor:' "$out" | awk '{print $3}')
    tcount=$(grep -E '^matches:' "$out" | awk '{print $2}')
    walls=() cpus=()
    for _ in 1 2 3; do
        # shellcheck disable=SC2086
        /usr/bin/time -f '%e %U %S' -o "$out" rg --no-mmap $rgflags -c -- "$pattern" "$file" >/dev/null || true
        walls+=("$(awk '{print $1}' "$out")")
        cpus+=("$(awk '{printf "%.2f", $2 + $3}' "$out")")
    done
    # shellcheck disable=SC2086
    rcount=$(rg --no-mmap $rgflags -o -- "$pattern" "$file" | wc -l || true)
    check="$tcount / $rcount"
    [ "$tcount" = "$rcount" ] || check="$check DIFFERS"
    echo "| \`$pattern\`${rgflags:+ ($rgflags)} | $twall s | $tcpu s | $(printf '%s\n' "${walls[@]}" | median) s | $(printf '%s\n' "${cpus[@]}" | median) s | $check |"
done <<<"$shapes"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
