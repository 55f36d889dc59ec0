#!/usr/bin/env bash
# Every interface figure that has a frame budget, in one table: what, the
# figures measured from outside the application (bench/ui/outside.sh: the
# key sent through an X server, XTest, to the window's pixels settled on
# it, XDamage), the budget and whether they meet it, and beside them the
# same figure measured inside the process ("in-process").
#
#   bench/ui/frames.sh [--build DIR] [--corpus DIR] [--runs N] [--only PATTERN] [--verbose]
#                      [--display :N|:N-M] [--no-outside] [--outside-log FILE]
#
# A budget is met or not by the figure measured from outside only: the
# in-process clocks stop at the copy into an offscreen image, not at the
# screen. Rows that outside.sh measures (their keys): the launch to the
# text on the 256 MiB log (launch-small), Page Down / Ctrl+End / the middle
# (scroll) and the same while the index builds (scroll-indexing), a typed
# key (typed-key), Page Down while a find runs (find) and while a filter
# runs (filter). A row of fewer than 200 keys is judged by its largest
# value, not its p99 ("max" in the p99 column), and one of none does not
# meet it; keys that changed no pixel for good have no page time and are
# counted apart. The other rows are printed with their in-process figures
# and "in-process only" in place of a verdict. outside.sh runs on
# its own Xvfb (--display: a display or a range of them, passed on;
# --outside-log FILE reads the output of an earlier outside.sh run instead;
# --no-outside leaves it out, and then no row is judged).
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
# In process, launches are timed from the exec of a fresh process (loading
# the executable and Qt and the static initialisation count; its first open
# included) to the first frame that draws the file's first line; keys are
# posted and delivered by the event loop and timed to the end of the
# window's flush that shows their result (the copy into the offscreen
# image), and the jumps to the end and the middle to the first flush that
# shows the text of the rows where the pane settles (not a pane painted
# before the index reached them). The filter row's keys are timed to their
# page, not to the filter's end. Each benchmark's own output goes to
# $TAVRIN_FRAMES_LOG (default: a temporary file, named at the end).
# Exit status 0 when every row measured from outside meets its budget, 1
# when one does not.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build"
corpus="${TAVRIN_CORPUS_DIR:-/work/corpus}"
runs=10
only=""
verbose=0
outside=1
outsideLog=""
display=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --corpus) corpus="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --verbose) verbose=1; shift ;;
    --display) display=(--display "$2"); shift 2 ;;
    --no-outside) outside=0; shift ;;
    --outside-log) outsideLog="$2"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--corpus DIR] [--runs N] [--only PATTERN] [--verbose] [--display :N|:N-M] [--no-outside] [--outside-log FILE]" >&2; exit 2 ;;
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

# The outside.sh rows of the cases that run (by case name).
declare -A outsideRows=([launch-small]="launch-small" [scroll]="scroll scroll-indexing"
  [typed-key]="typed-key" [find]="find" [filter]="filter")
outsideWanted=()
for entry in "${cases[@]}"; do
  name="${entry%%|*}"
  command="${entry#*|}"
  [[ -n "$only" && ! "$name" =~ $only ]] && continue
  [[ -n "${outsideRows[$name]:-}" ]] && outsideWanted+=(${outsideRows[$name]})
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

# The same budgets measured from outside, on an X server of its own.
outsideOutput="${outsideLog:-$(mktemp -t tavrin-frames-outside-XXXXXX.log)}"
if [[ -z "$outsideLog" ]]; then
  : > "$outsideOutput"
  # All of its rows (the peers too) when every case runs, else those of
  # the cases that run.
  outsideOnly=()
  if [[ -n "$only" ]]; then
    outsideOnly=(--only "^($(IFS='|'; echo "${outsideWanted[*]}"))\$")
    [[ ${#outsideWanted[@]} == 0 ]] && outside=0
  fi
  if [[ $outside == 1 ]]; then
    echo "running outside.sh" >&2
    "$root/bench/ui/outside.sh" --build "$build" --corpus "$corpus" "${display[@]}" \
      "${outsideOnly[@]}" > "$outsideOutput" 2>&1 ||
      echo "outside.sh failed (see $outsideOutput): no row is judged" >&2
  fi
fi

load="$(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%s, load %s, %s processors\n\n' "$(date -u '+%F %T UTC')" "$load" "$(nproc)"
awk -F'\t' '
  # The outside.sh row that measures a benchmark row (its section, its text).
  function keyOf(section, what) {
    if (section == "launch-small" && what ~ /^launch \(exec\) → first line drawn/) return "launch-small"
    if (section == "scroll" && what ~ /^Page Down \/ Ctrl\+End \/ middle/) return "scroll"
    if (section == "scroll" && what ~ /while the index builds/) return "scroll-indexing"
    if (section == "typed-key" && what ~ /^typed key → flushed frame, /) return "typed-key"
    if (section == "find" && what ~ /^Page Down while a find runs/) return "find"
    if (section == "filter" && what ~ /^Page Down while a filter runs/) return "filter"
    return ""
  }
  # Whether outside figures meet a budget: a p99 of 200 keys or more (and no
  # frame over 16 ms), else their largest.
  function met(budget, p99, max, n,   kind, limit) {
    if (budget == "info") return "-"
    if (budget == "ran") return "NO"
    if (n == 0) return "NO (no keys)"
    split(budget, part, "<"); kind = part[1]; limit = part[2] + 0
    if (kind == "p99" && n >= 200) return (p99 < limit && max <= 16) ? "yes" : (p99 < limit ? "p99 only" : "NO")
    if (kind == "p99" || kind == "max" || kind == "all") return max < limit ? "yes" : "NO"
    return "?"
  }
  FILENAME == ARGV[1] && $1 == "OUTROW" {
    sub(/^n=/, "", $7); sub(/^missed=/, "", $8)
    outP50[$2] = $4; outP99[$2] = $5; outMax[$2] = $6; outN[$2] = $7; outMissed[$2] = $8
    next
  }
  FILENAME == ARGV[2] && /^### / { section = $0; sub(/^### /, "", section); sub(/:.*/, "", section); next }
  FILENAME == ARGV[2] && $1 == "FRAMEROW" {
    # In process too, fewer than 200 values give their largest, not a p99.
    rows++; what[rows] = $2 " (in-process " $7 ")"; p50[rows] = $3; p99[rows] = $4; max[rows] = $5
    count = $7; sub(/^n=/, "", count)
    if (count != "" && count + 0 < 200) p99[rows] = "max"
    budget[rows] = $6; key[rows] = keyOf(section, $2)
  }
  END {
    printf "| %-72s | %8s | %8s | %8s | %5s | %-8s | %-15s | %14s | %8s | %8s |\n", "what", "p50 ms", "p99 ms", "max ms", "n", "budget", "met (outside)", "in-process p50", "p99", "max"
    printf "|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "--------------------------------------------------------------------------", "----------", "----------", "----------", "-------", "----------", "-----------------", "----------------", "----------", "----------"
    for (r = 1; r <= rows; r++) {
      k = key[r]
      if (k != "" && (k in outN)) {
        n = outN[k] + 0
        q = (n >= 200) ? outP99[k] : "max"
        m = met(budget[r], outP99[k], outMax[k], n)
        # Keys that changed no pixel for good (a find that put the view
        # back) have no page time: left out, and counted.
        if (outMissed[k] + 0 > 0) m = m " (" outMissed[k] " without a page)"
        if (m !~ /^yes/ && m != "-") failed = 1
        printf "| %-72s | %8s | %8s | %8s | %5s | %-8s | %-15s | %14s | %8s | %8s |\n", what[r], outP50[k], q, outMax[k], n, budget[r], m, p50[r], p99[r], max[r]
      } else {
        m = (budget[r] == "info") ? "-" : "in-process only"
        if (budget[r] == "ran") { m = "NO"; failed = 1 }
        printf "| %-72s | %8s | %8s | %8s | %5s | %-8s | %-15s | %14s | %8s | %8s |\n", what[r], "", "", "", "", budget[r], m, p50[r], p99[r], max[r]
      }
    }
    exit failed
  }' "$outsideOutput" "$output"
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
printf ' "p99 only" is a row whose p99 meets its budget while a frame passed 16 ms; a row of\n'
printf ' fewer than 200 keys is judged by its max)\n'
if [[ -s "$outsideOutput" ]]; then
  printf '\nmeasured from outside (bench/ui/outside.sh), beside less and the floor in the same run:\n'
  grep -v '^OUTROW' "$outsideOutput"
fi
echo "benchmark output: $output"
echo "outside.sh output: $outsideOutput"
exit $status
