#!/usr/bin/env bash
# Every interface figure that has a frame budget, measured as a user sees it,
# in one table: what, p50, p99, max, budget, met.
#
#   bench/ui/frames.sh [--build DIR] [--corpus DIR] [--runs N] [--only PATTERN] [--verbose]
#
# --verbose also lists, under each row's benchmark, the keyed frames over 8 ms
# with the main thread's work in them (the events and posted tasks that ran,
# largest first, in ms).
# Runs the UI benchmarks offscreen on the corpus (log-4g.log, log-1g.log,
# csv-1g.csv and a 256 MiB log; bench/make-corpus builds them) and collects
# the FRAMEROW lines they print. Two inputs are derived from the corpus once
# and kept in $TAVRIN_FRAMES_SCRATCH (default /tmp/tavrin-frames): the
# 256 MiB log with every 20,000th line changed (the right side of the compare
# window) and 1 GiB of UTF-16LE text (the first 512 MiB of log-1g.log).
# Launches are timed from the exec of a fresh process (loading the executable
# and Qt and the static initialisation count; its first open included) to
# the first frame that draws the file's first line; keys are posted and
# delivered by the event loop and timed to the end of the window's flush
# that shows their result, and the jumps to the end and the middle to the
# first flush that shows the text of the rows where the pane settles (not a
# pane painted before the index reached them). Each benchmark's own output
# goes to $TAVRIN_FRAMES_LOG (default: a temporary file, named at the end).
# Exit status 0 when every row meets its budget, 1 when one does not.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build"
corpus="${TAVRIN_CORPUS_DIR:-/work/corpus}"
runs=10
only=""
verbose=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --corpus) corpus="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --verbose) verbose=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--corpus DIR] [--runs N] [--only PATTERN] [--verbose]" >&2; exit 2 ;;
  esac
done
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
# Absolute, so that a benchmark not built is skipped (below) rather than run.
build="$(cd "$build" && pwd)"
ui="$build/bench/ui"
log4="$corpus/log-4g.log"
log1="$corpus/log-1g.log"
csv1="$corpus/csv-1g.csv"
# A log small enough to open without the large-file panel.
small="$corpus/h65-log-256m.log"
[[ -f "$small" ]] || small="$corpus/log-256m.log"
output="${TAVRIN_FRAMES_LOG:-$(mktemp -t tavrin-frames-XXXXXX.log)}"
: > "$output"
scratch="${TAVRIN_FRAMES_SCRATCH:-/tmp/tavrin-frames}"
compareRight="$scratch/compare-right-20k.log"
utf16="$scratch/utf16le-1g.txt"

# Derived inputs, made when a row that needs them runs (under a temporary
# name, renamed when complete).
make_compare_right() {
  [[ -f "$compareRight" ]] && return 0
  [[ -f "$small" ]] || return 1
  mkdir -p "$scratch" &&
    awk 'NR % 20000 == 0 { sub(/ INFO  /, " WARN  ") } { print }' "$small" > "$compareRight.part" &&
    mv "$compareRight.part" "$compareRight"
}
make_utf16() {
  [[ -f "$utf16" ]] && return 0
  [[ -f "$log1" ]] || return 1
  mkdir -p "$scratch" &&
    { printf '\xff\xfe'; head -c 512M "$log1" | iconv -c -f UTF-8 -t UTF-16LE; } > "$utf16.part" &&
    mv "$utf16.part" "$utf16"
}

# Automatic planning of 1,000 date seeds (what the fill handle re-plans on
# each mouse move), ten repetitions of Google Benchmark's timing, as a row.
fill_planning_rows() {
  "$build/bench/csv/csv-fill-bench" --benchmark_filter='BM_AutoPlan1000/(isoDate|longDate)$' \
    --benchmark_repetitions=10 --benchmark_format=csv 2>/dev/null |
    awk -F, '
      $1 ~ /^"BM_AutoPlan1000\/(isoDate|longDate)"$/ {
        name = $1; gsub(/"/, "", name); sub(/.*\//, "", name)
        ms = $3 / 1e6; if ($5 == "us") ms = $3 / 1e3; if ($5 == "ms") ms = $3
        n[name]++; v[name, n[name]] = ms
      }
      END {
        for (name in n) {
          m = n[name]
          for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++)
            if (v[name, j] < v[name, i]) { t = v[name, i]; v[name, i] = v[name, j]; v[name, j] = t }
          p50 = v[name, int(0.5 * (m - 1) + 1.5)]; p99 = v[name, int(0.99 * (m - 1) + 1.5)]
          printf "FRAMEROW\tfill planning of 1,000 %s seeds (automatic)\t%.2f\t%.2f\t%.2f\tall<2\tn=%d\n",
            (name == "isoDate" ? "ISO date" : "long date"), p50, p99, v[name, m], m
        }
      }'
}

# name, then the command line; skipped when a file it needs is missing.
cases=(
  "launch-small|$ui/ui-launch-bench $small $runs"
  "launch-chooser|$ui/ui-launch-bench $log4 $runs"
  "scroll|$ui/ui-frame-bench scroll $log4"
  "longline|$ui/ui-frame-bench longline $log4"
  "typed-key|$ui/ui-window-bench $log4 --no-save"
  "carets|$build/bench/editor/editor_bench --doc $log4 --only typing"
  "wrap-scroll|$ui/ui-wrap-bench scroll $log1"
  "wrap-longline|$ui/ui-wrap-bench longline $log1"
  "minimap|$ui/ui-wrap-bench minimap $log1"
  "find|$ui/ui-find-bench $log4 $log1 --searches-only"
  "filter|$ui/ui-filter-bench $log4"
  "csv-arrows-building|$ui/ui-csv-bench $csv1 arrows"
  "csv-keys|$ui/ui-csv-bench $csv1 keys"
  "compare-scroll|make_compare_right $ui/ui-compare-bench $small $compareRight --keys"
  "fif-results|$ui/ui-find-in-files-bench $root/src const --keys"
  "advfilter|$ui/ui-advfilter-bench $log1"
  "utf16-open|make_utf16 $ui/ui-session-bench $utf16 --open-only"
  "fill-planning|fill_planning_rows $build/bench/csv/csv-fill-bench"
)

for entry in "${cases[@]}"; do
  name="${entry%%|*}"
  command="${entry#*|}"
  [[ -n "$only" && ! "$name" =~ $only ]] && continue
  missing=""
  # A first word naming a function above makes the input the row needs
  # (make_*: then runs the rest) or prints the row itself.
  read -ra words <<< "$command"
  maker=""
  if [[ "${words[0]}" == make_* ]]; then
    maker="${words[0]}"
    command="${command#"$maker "}"
  fi
  if [[ -n "$maker" ]] && ! "$maker"; then
    echo "skipped $name: $maker failed" >&2
    continue
  fi
  for word in $command; do
    [[ "$word" == /* && ! -e "$word" ]] && missing="$word"
  done
  if [[ -n "$missing" ]]; then
    echo "skipped $name: $missing is missing" >&2
    continue
  fi
  echo "running $name" >&2
  echo "### $name: $command" >> "$output"
  $command >> "$output" 2>&1 || echo "FRAMEROW	$name FAILED (see $output)	0	0	0	ran" >> "$output"
done

load="$(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%s, load %s, %s processors\n\n' "$(date -u '+%F %T UTC')" "$load" "$(nproc)"
grep '^FRAMEROW' "$output" | awk -F'\t' '
  function met(budget, p50, p99, max,   kind, limit) {
    if (budget == "info") return "-"
    if (budget == "ran") return "NO"
    split(budget, part, "<"); kind = part[1]; limit = part[2] + 0
    if (kind == "p99") return (p99 < limit && max <= 16) ? "yes" : (p99 < limit ? "p99 only" : "NO")
    if (kind == "max" || kind == "all") return max < limit ? "yes" : "NO"
    return "?"
  }
  BEGIN {
    printf "| %-70s | %8s | %8s | %8s | %-8s | %-8s |\n", "what", "p50 ms", "p99 ms", "max ms", "budget", "met"
    printf "|%s|%s|%s|%s|%s|%s|\n", "-----------------------------------------------------------------------", "----------", "----------", "----------", "----------", "----------"
  }
  {
    m = met($6, $3, $4, $5)
    if (m != "yes" && m != "-") failed = 1
    printf "| %-70s | %8s | %8s | %8s | %-8s | %-8s |\n", $2 " (" $7 ")", $3, $4, $5, $6, m
  }
  END { exit failed }'
status=$?
if [[ $verbose == 1 ]]; then
  printf '\nslow frames (ms, what, then the main thread'"'"'s work in the frame, largest first):\n'
  awk -F'\t' '
    /^### / { section = $0; sub(/^### /, "", section); sub(/:.*/, "", section); next }
    /^SLOWFRAME\t/ {
      if (section != shown) { printf "\n%s\n", section; shown = section }
      printf "  %8s  %-10s %s\n", $2, $3, $4
    }' "$output"
fi
printf '\n(budgets: p99<N also asks that no frame pass 16 ms; all<N and max<N bound every value;\n'
printf ' "p99 only" is a row whose p99 meets its budget while a frame passed 16 ms)\n'
echo "benchmark output: $output"
exit $status
