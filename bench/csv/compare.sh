#!/usr/bin/env bash
# Runs the CSV engine benchmarks side by side with the usual tools:
#   bench/csv/compare.sh [BUILD_DIR] [CORPUS_DIR]
# Needs csv-2g.csv and csv-1g.csv in the corpus folder (bench/make-corpus).
set -uo pipefail
build="${1:-build}"
corpus="${2:-/work/corpus}"
tool="$build/bench/csv/tavrin-csv"
out="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-csv-bench.XXXXXX")"
trap 'rm -rf "$out"' EXIT
big="$corpus/csv-2g.csv"
mid="$corpus/csv-1g.csv"
threads="$(nproc)"

run() {  # label command…
    local label="$1"; shift
    local start end
    echo "== $label (load $(cut -d' ' -f1 /proc/loadavg))"
    start=$(date +%s.%N)
    /usr/bin/time -f "   %e s elapsed, %U s user, %S s sys, %M KB max RSS" "$@" >"$out/stdout" 2>"$out/stderr"
    end=$(date +%s.%N)
    grep -v '^Command' "$out/stderr" | sed 's/^/   /'
}

# The corpus holds ragged rows and stray quotes on purpose; miller needs
# --allow-ragged-csv-input --lazy-quotes.
only="${ONLY:-all}"  # all, or one of scan sort dedupe

# Record index of a 2 GiB CSV.
if [[ "$only" == all || "$only" == scan ]]; then
cat "$big" >/dev/null  # page cache
run "wc -l (2 GiB)" wc -l "$big"
run "tavrin-csv scan (2 GiB)" "$tool" "$big" scan
run "mlr --icsv --ojson --allow-ragged-csv-input --lazy-quotes tail -n 1 (2 GiB)" mlr --icsv --ojson --allow-ragged-csv-input --lazy-quotes tail -n 1 "$big"

fi

# Typed numeric sort of a 1 GiB CSV by the amount column (0-based 7).
if [[ "$only" == all || "$only" == sort ]]; then
cat "$mid" >/dev/null
run "tavrin-csv sort amount numeric (order only)" "$tool" "$mid" sort 7 numeric --header
run "tavrin-csv sort amount numeric + write" "$tool" "$mid" sort 7 numeric --header --out "$out/tavrin-sorted.csv"
run "GNU sort -t, -k8,8n" sort -t, -k8,8n -S 2G --parallel="$threads" -o "$out/gnu-sorted.csv" "$mid"
run "GNU sort -t, -k3,3n" sort -t, -k3,3n -S 2G --parallel="$threads" -o "$out/gnu-sorted3.csv" "$mid"
rm -f "$out"/*.csv
if [[ "${SKIP_MLR_SORT:-0}" != 1 ]]; then
    run "mlr --csv sort -nf amount" mlr --csv --allow-ragged-csv-input --lazy-quotes sort -nf amount "$mid"
fi

fi

# Dedupe of a 1 GiB CSV on one column (customer_id, 0-based 1).
if [[ "$only" == all || "$only" == dedupe ]]; then
run "tavrin-csv dedupe customer_id (keep first)" "$tool" "$mid" dedupe 1 --header
run "tavrin-csv dedupe customer_id + write" "$tool" "$mid" dedupe 1 --header --out "$out/tavrin-dedupe.csv"
run "mlr --csv head -n 1 -g customer_id" mlr --csv --allow-ragged-csv-input --lazy-quotes head -n 1 -g customer_id "$mid"
fi
