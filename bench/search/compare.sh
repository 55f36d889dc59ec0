#!/usr/bin/env bash
# Side-by-side search timings on one log file: tavrin-search against GNU grep
# and ripgrep, each the best of three runs with the page cache warm.
#   bench/search/compare.sh FILE [BUILD_DIR]
# The default queries fit the log lines of bench/gen-corpus.
set -euo pipefail
file="$1"
build="${2:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
tool="$build/bench/search/tavrin-search"
word="${WORD:-WARN}"
default_regex='user=u42[0-9]+ took=[0-9]{4}ms'
default_icu_regex='user=u42\d+ took=[0-9]{4}ms'
regex="${REGEX:-$default_regex}"
icu_regex="${ICU_REGEX:-$default_icu_regex}"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

best() {  # best wall time of three runs of a command, in seconds
    local best=""
    for _ in 1 2 3; do
        local start end
        start=$(date +%s.%N)
        "$@" >"$out"  # not /dev/null: grep stops at the first match then
        end=$(date +%s.%N)
        best=$(echo "$start $end $best" | awk '{t = $2 - $1; if ($3 == "" || t < $3) print t; else print $3}')
    done
    echo "$best"
}

warm() { cat "$file" >/dev/null; }
warm
echo "file: $file ($(stat -c %s "$file") bytes), load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== literal '$word' (count every match)"
"$tool" "$file" "$word" --case --repeat 3
echo "grep -c -F: $(best grep -c -F "$word" "$file") s   rg -c -F: $(best rg -c -F "$word" "$file") s"
warm
echo "== regex '$icu_regex'"
"$tool" "$file" "$icu_regex" --regex --case --repeat 3
echo "grep -c -E: $(best grep -c -E "$regex" "$file") s   rg -c: $(best rg -c "$regex" "$file") s"
warm
echo "== case-insensitive literal '${word,,}'"
"$tool" "$file" "${word,,}" --repeat 3
echo "grep -c -i -F: $(best grep -c -i -F "${word,,}" "$file") s   rg -c -i -F: $(best rg -c -i -F "${word,,}" "$file") s"
warm
echo "== whole word '$word'"
"$tool" "$file" "$word" --case --word --repeat 3
echo "grep -c -w -F: $(best grep -c -w -F "$word" "$file") s   rg -c -w -F: $(best rg -c -w -F "$word" "$file") s"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
