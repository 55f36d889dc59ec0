#!/usr/bin/env bash
# Time to the last screen of a large log: Tavrin's pane against vim and
# `less +G`, in the same run. Each viewer gets a pseudo-terminal (script(1))
# and is told to quit once it has drawn; the time covers opening, reaching
# the end and quitting.
#   bench/ui/compare-viewers.sh [FILE] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${TAVRIN_BUILD_DIR:-$root/build}"
file="${1:-/work/corpus/log-1g.log}"
runs="${2:-3}"
cat "$file" > /dev/null  # in the page cache, like the other figures

seconds() { date +%s.%N; }
measure() {  # name, command, keys
  local name="$1" command="$2" keys="$3"
  for ((i = 1; i <= runs; i++)); do
    local start end
    start=$(seconds)
    printf '%b' "$keys" | script -qfec "$command" /dev/null > /dev/null
    end=$(seconds)
    printf '%-10s run %d: %.0f ms\n' "$name" "$i" "$(echo "($end - $start) * 1000" | bc -l)"
  done
}

"$build/bench/ui/ui-frame-bench" last "$file" "$runs" 2>/dev/null | grep -E "run|last screen"
if command -v vim > /dev/null; then
  measure vim "vim -u NONE -N -n -i NONE +\\\$ '$file'" ':qa!\r'
fi
if command -v less > /dev/null; then
  measure less "less +G '$file'" 'q'
fi
