#!/usr/bin/env bash
# Lazy-quantifier patterns on one log, side by side: tavrin-search against
# ripgrep (--no-mmap, its fastest mode here) and GNU grep -P, each the best of
# three runs with the page cache warm, case-sensitive and ignoring case.
#   bench/search/lazy-compare.sh FILE [BUILD_DIR]
# Output goes to a pipe, not /dev/null (GNU grep stops at the first match
# when its output is /dev/null). The patterns fit the logs of
# bench/gen-corpus; PATTERNS=FILE reads one pattern per line instead. A peer
# run is cut off after PEER_LIMIT seconds (default 60; grep -P backtracks
# without end on nested lazy groups) and its time then reads ">LIMIT".
set -euo pipefail
file="$1"
build="${2:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
tool="$build/bench/search/tavrin-search"
default_patterns=(
  'user=(.+?) took=(\d+)ms'
  '\[(.+?)\] (.+?)\.go:(\d+)'
  'ERROR.+?status=5\d\d'
  'took=.+?ms status=5'
  '".+?"'
  'path=/api/v1/.+?/checkout'
  '.+?timeout'
  '(.+?)=(.+?) '
  '^(.+?) (.+?) \[(.+?)\] (.+?):(\d+) (.+?) user=(.+?) '
  'request .+? user=u4\d+ .+?status=404'
  'error.+?connection'
  'name=".+?" locale=.+?_DE'
  '\d+ms.+?path=.+?orders'
  'WARN.+?retry.+?after'
  ' .+?=.+? .+?=.+? status=5'
  '(?:\w+=.+? )+status=500'
  '(.+? )+took='
  '(.+? )+failed'
  '(.+?(.+?))+!'
)
if [[ -n "${PATTERNS:-}" ]]; then
  mapfile -t patterns <"$PATTERNS"
else
  patterns=("${default_patterns[@]}")
fi

limit="${PEER_LIMIT:-60}"
best() {  # best wall time of three runs of a command, in seconds (output to a pipe)
  local best=""
  for _ in 1 2 3; do
    local start end status
    start=$(date +%s.%N)
    status=0
    timeout "$limit" "$@" | cat >/dev/null || status=$?
    end=$(date +%s.%N)
    if [[ $status -eq 124 ]]; then
      printf '>%s' "$limit"
      return
    fi
    best=$(echo "$start $end $best" | awk '{t = $2 - $1; if ($3 == "" || t < $3) print t; else print $3}')
  done
  printf '%.3f' "$best"
}

tavrin() {  # best search time reported by tavrin-search, and its match count and flags
  local out
  out=$("$tool" "$file" "$@" --regex --repeat 3 2>&1)
  local seconds count flags
  seconds=$(grep -E '^search' <<<"$out" | awk '{print $2}' | sort -n | head -1)
  count=$(grep -E '^matches' <<<"$out" | head -1 | awk '{print $2}')
  flags=$(grep -oE 'cancelled|timed-out' <<<"$out" | sort -u | tr '\n' ' ')
  printf '%s s (%s matches%s)' "$seconds" "$count" "${flags:+, $flags}"
}

cat "$file" >/dev/null
size=$(stat -c %s "$file")
echo "file: $file ($size bytes), load: $(cut -d' ' -f1-3 /proc/loadavg)"
for p in "${patterns[@]}"; do
  for icase in "" "-i"; do
    if [[ -z "$icase" ]]; then t=$(tavrin "$p" --case); else t=$(tavrin "$p"); fi
    r=$(best rg --no-mmap $icase -c -- "$p" "$file")
    g=$(best grep -P $icase -c -- "$p" "$file")
    echo "${icase:-  } '$p': tavrin $t | rg --no-mmap -c $r s | grep -P -c $g s"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
