#!/usr/bin/env bash
# The CSV menu commands' work beside the usual tools, warm cache:
#   bench/csvcommands/compare.sh [BUILD_DIR] [CORPUS_DIR]
# Needs csv-1g.csv and csv-2g.csv (bench/make-corpus). Run it under nice -n -15
# on a quiet machine; each line prints the load it ran under.
set -uo pipefail
build="${1:-build}"
corpus="${2:-/work/corpus}"
tool="$build/bench/csvcommands/csvcommands-run"
out="$(mktemp -d "${TMPDIR:-/var/tmp}/tavrin-csvcommands-bench.XXXXXX")"
trap 'rm -rf "$out"' EXIT
threads="$(nproc)"
only="${ONLY:-all}"  # all, or one of sort dedupe counts filter totab

run() {  # label command…
    echo "== $1 (load $(cut -d' ' -f1 /proc/loadavg))"
    shift
    /usr/bin/time -f "   %e s elapsed, %U s user, %S s sys, %M KB max RSS" "$@" >/dev/null 2>"$out/stderr"
    sed 's/^/   /' "$out/stderr"
    rm -f "$out"/*.csv "$out"/*.tsv
}

# A table of about 256 MiB: whole rows of csv-1g up to the in-place limit.
small="$out/table-256m.csv"
head -c 268435456 "$corpus/csv-1g.csv" | sed '$d' > "$small.tmp" && mv "$small.tmp" "$out/small.data"
small="$out/small.data"

if [[ "$only" == all || "$only" == sort ]]; then
    cat "$small" "$corpus/csv-1g.csv" "$corpus/csv-2g.csv" >/dev/null
    run "Sort numeric in place (256 MiB)" "$tool" "$small" sort 7
    run "GNU sort -t, -k8,8n (256 MiB)" sort -t, -k8,8n -S 2G --parallel="$threads" -o "$out/gnu.csv" "$small"
    # mlr sort holds every record as a map: about 12 GB for the 1 GiB table, so
    # it runs on the 256 MiB table only (csv-1g and csv-2g were killed for memory).
    if command -v mlr >/dev/null; then
        run "mlr --csv sort -nf amount (256 MiB)" mlr --csv --allow-ragged-csv-input --lazy-quotes sort -nf amount "$small"
    fi
    for f in csv-1g csv-2g; do
        run "Sort numeric streamed ($f)" "$tool" "$corpus/$f.csv" sort 7 --stream "$out"
        run "GNU sort -t, -k8,8n ($f)" sort -t, -k8,8n -S 2G --parallel="$threads" -o "$out/gnu.csv" "$corpus/$f.csv"
    done
fi

if [[ "$only" == all || "$only" == dedupe ]]; then
    cat "$corpus/csv-1g.csv" >/dev/null
    run "Delete Duplicates streamed (csv-1g, whole rows)" "$tool" "$corpus/csv-1g.csv" dedupe --stream "$out"
    run "sort -u (csv-1g)" sort -u -S 2G --parallel="$threads" -o "$out/u.csv" "$corpus/csv-1g.csv"
    run "awk '!seen[\$0]++' (csv-1g)" awk '!seen[$0]++' "$corpus/csv-1g.csv"
    run "Delete Duplicates streamed (csv-1g, column customer_id)" "$tool" "$corpus/csv-1g.csv" dedupe-column 1 --stream "$out"
    if command -v mlr >/dev/null; then
        run "mlr head -n 1 -g customer_id (csv-1g)" mlr --csv --allow-ragged-csv-input --lazy-quotes head -n 1 -g customer_id "$corpus/csv-1g.csv"
    fi
fi

if [[ "$only" == all || "$only" == filter ]]; then
    cat "$corpus/csv-2g.csv" >/dev/null
    run "Filter Rows status = paid (csv-2g)" "$tool" "$corpus/csv-2g.csv" filter 11 paid
    if command -v mlr >/dev/null; then
        run "mlr filter '\$status == \"paid\"' (csv-2g)" mlr --csv --allow-ragged-csv-input --lazy-quotes filter '$status == "paid"' "$corpus/csv-2g.csv"
    fi
fi

if [[ "$only" == all || "$only" == totab ]]; then
    cat "$small" >/dev/null
    run "Convert to Tab in place (256 MiB)" "$tool" "$small" totab
    for f in csv-1g csv-2g; do
        cat "$corpus/$f.csv" >/dev/null
        run "Convert to Tab streamed ($f)" "$tool" "$corpus/$f.csv" totab --stream "$out"
        if command -v mlr >/dev/null; then
            run "mlr --icsv --otsv cat ($f)" mlr --icsv --otsv --allow-ragged-csv-input --lazy-quotes cat "$corpus/$f.csv"
        fi
    done
fi

if [[ "$only" == all || "$only" == counts ]]; then
    cat "$corpus/csv-2g.csv" >/dev/null
    run "Frequency counts (csv-2g, status)" "$tool" "$corpus/csv-2g.csv" counts 11 --stream "$out"
    if command -v mlr >/dev/null; then
        run "mlr count-distinct -f status (csv-2g)" mlr --icsv --otsv --allow-ragged-csv-input --lazy-quotes count-distinct -f status "$corpus/csv-2g.csv"
    fi
fi
