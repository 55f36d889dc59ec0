#!/usr/bin/env bash
# Fill-series figures: generator throughput (10,000,000 values each, one core,
# written to /dev/null; seq -w side by side), automatic planning of 1,000
# seeds of each kind, reading one seed as a date, and a 200,000-cell plan and
# generate from seeds of a csv-2g.csv column.
#   bench/csv/fill.sh [BUILD_DIR] [CORPUS_DIR]
# Every timed run is repeated three times (the machine may be shared).
set -uo pipefail
build="${1:-build}"
corpus="${2:-/work/corpus}"
tool="$build/bench/csv/tavrin-csv"
n=10000000

echo "== load $(cut -d' ' -f1-3 /proc/loadavg)"
gen() {  # label, then tavrin-csv fill arguments
    local label="$1"; shift
    for i in 1 2 3; do
        printf '%-34s ' "$label"
        taskset -c 0 "$tool" fill --count "$n" "$@" 2>&1 >/dev/null | grep -o 'generate: .*'
    done
}
seqw() {  # label, then seq arguments
    local label="$1"; shift
    for i in 1 2 3; do
        local start end
        start=$(date +%s.%N)
        taskset -c 0 seq "$@" >/dev/null
        end=$(date +%s.%N)
        awk -v l="$label" -v s="$start" -v e="$end" -v n="$n" \
            'BEGIN { printf "%-34s %.3f s, %.2f M values/s\n", l, e - s, n / (e - s) / 1e6 }'
    done
}
gen "linear fast path: 00000001…" --mode linear:1 --from 0 00000001
seqw "seq -w 1 10000000" -w 1 "$n"
gen "linear fast path: 000000.01…" --mode linear:0.01 --from 0 000000.01
seqw "seq -w 0.01 0.01 100000" -w 0.01 0.01 100000
gen "decimal path: 2.5E+03, step 1000" --mode linear:1000 2.5E+03
gen "growth: 1, 2, 4 (cycle 100)" --cycle 100 1 2 4
gen "day: 2024-01-01 (cycle 2.9M)" --cycle 2900000 2024-01-01
gen "month: Jan 31, Feb 29 (cycle 90k)" --cycle 90000 2024-01-31 2024-02-29
gen "weekday: Thu, Fri, Mon (cycle 2M)" --cycle 2000000 2024-01-04 2024-01-05 2024-01-08
gen "text + number: Item 1, Item 2" "Item 1" "Item 2"

echo "== planning and date reading"
taskset -c 0 "$build/bench/csv/csv-fill-bench" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'median|Benchmark'

big="$corpus/csv-2g.csv"
if [[ -f "$big" ]]; then
    echo "== 200,000 cells from seeds of $big (plan + generate, no document edit)"
    for args in "0 --seeds 3" "9 --seeds 1" "7 --seeds 2 --mode linear:0.01" "1 --seeds 1000"; do
        for i in 1 2 3; do
            printf '%-34s ' "column $args"
            # shellcheck disable=SC2086
            "$tool" "$big" fill $args --header --row 1000 --count 200000 --quiet 2>&1 >/dev/null |
                grep -E '^(plan:|plan \+ generate)' | tr '\n' ' '
            echo
        done
    done
fi
