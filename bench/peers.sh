#!/usr/bin/env bash
# Whole-file commands of Tavrin beside the tool a user would reach for instead,
# measured in the same run, with one table at the end:
#   command | Tavrin | peer | ratio (peer time / Tavrin time) | peak memory of each |
#   processor time (user + system) of each | check
#
#   bench/peers.sh [--4g] [--quick] [--runs N] [--rows LIST] [--build DIR]
#
#   --4g        the 4 GiB log instead of the 1 GiB one (3 runs unless --runs)
#   --quick     one run of each side (a check of the script, not a figure)
#   --runs N    runs of each side (default 5); the medians are shown
#   --rows LIST comma-separated rows: batch,keep,delete,fif,dedupe,sort,filter,
#               regex,index,compare,rewrite (default: all; delete is left out with --4g
#               unless named, its output is as large as the file)
#   --build DIR the build folder (default: build/)
#
# The corpus is $TAVRIN_CORPUS_DIR or /work/corpus; missing files are generated
# with gen-corpus. Work files go to a scratch folder inside it, removed at exit.
# Each row times the same work on both sides, as its name says. Where the
# peer is a command that reads its input and writes its output (sort, sed,
# sed -i), Tavrin's time runs from its bench program's process start (the
# kernel's start time of the process) through opening and indexing the file
# to the output written, as its bench program prints it; elsewhere it is the
# command on a file the window has open, beside a peer that pays as little
# for its input (a count, a scan). A peer's file is made durable with a
# sync of that file and its folder where Tavrin's save makes its own durable
# (never a bare sync, which on a shared machine waits for every process's
# dirty data). Tavrin's peak memory and processor time are the whole
# process's (for the index row, per round of the window bench, as wc -l's
# is one run). Peers are timed by hyperfine when installed (else a loop), their
# peak memory and processor time by /usr/bin/time. Each row checks that the
# peer did the same work: output bytes (cmp) or counts; a row that differs is
# marked DIFFERS.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build
CORPUS=${TAVRIN_CORPUS_DIR:-/work/corpus}
SIZE=1g
RUNS=
ROWS=
while [ $# -gt 0 ]; do
    case $1 in
    --4g) SIZE=4g ;;
    --quick) RUNS=1 ;;
    --runs) RUNS=$2; shift ;;
    --rows) ROWS=$2; shift ;;
    --build) BUILD=$2; shift ;;
    -h | --help) sed -n '2,25p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
if [ -z "$RUNS" ]; then
    if [ $SIZE = 4g ]; then RUNS=3; else RUNS=5; fi
fi
if [ -z "$ROWS" ]; then
    ROWS=batch,keep,delete,fif,dedupe,sort,filter,regex,index,compare,rewrite
    [ $SIZE = 4g ] && ROWS=${ROWS/delete,/}
fi
export LC_ALL=C

mkdir -p "$CORPUS"
LOG=$CORPUS/log-$SIZE.log
CSV=$CORPUS/csv-1g.csv
gen() {  # gen KIND SIZE FILE: generate FILE when it is missing
    [ -f "$3" ] && return 0
    echo "generating $3" >&2
    "$BUILD/bench/gen-corpus/gen-corpus" "$1" --size "$2" --output "$3" >/dev/null || exit 1
}
gen log ${SIZE^^} "$LOG"

WORK=$(mktemp -d "$CORPUS/peers-work.XXXXXX") || exit 1
trap 'rm -rf "$WORK"' EXIT
HAVE_HYPERFINE=0
command -v hyperfine >/dev/null && HAVE_HYPERFINE=1

median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
mib() { [ "$1" = - ] && echo - || awk -v k="$1" 'BEGIN {printf "%.0f MiB", k / 1024}'; }

# tavrin PREPARE COMMAND PATTERN: runs COMMAND $RUNS times (after PREPARE
# each time, untimed), takes the seconds from the first number after PATTERN
# in its output; sets T_TIME (median), T_MEM (largest peak, KiB) and T_OUT
# (the output of the last run). With more than one run, a first run is left
# out of the times, as the peer's first run is (see peer): both sides then
# meet the input in the page cache. Without it Tavrin alone paid for reading
# back what the rows before had pushed out of the cache (a 4 GiB log is
# easily partly evicted by then), and its median could hold such a run.
tavrin() {
    local prepare=$1 command=$2 pattern=$3 times=() cpus=() peak=0 i
    if [ "$RUNS" -gt 1 ]; then
        [ -n "$prepare" ] && bash -c "$prepare"
        bash -c "$command" >/dev/null 2>&1
    fi
    for ((i = 0; i < RUNS; ++i)); do
        [ -n "$prepare" ] && bash -c "$prepare"
        /usr/bin/time -f '%U %S %M' -o "$WORK/time" bash -c "$command" >"$WORK/out" 2>&1
        T_OUT=$(cat "$WORK/out")
        local seconds
        seconds=$(grep -o -E "$pattern *[0-9.]+" "$WORK/out" | head -1 | grep -o -E '[0-9.]+$')
        [ -n "$seconds" ] && times+=("$seconds")
        local kb
        kb=$(tail -1 "$WORK/time" | awk '{print $3}')
        [ "$kb" -gt "$peak" ] 2>/dev/null && peak=$kb
        cpus+=("$(tail -1 "$WORK/time" | awk '{printf "%.2f", $1 + $2}')")
    done
    T_TIME=$(printf '%s\n' "${times[@]}" | grep . | median)
    T_CPU=$(printf '%s\n' "${cpus[@]}" | grep . | median)
    T_MEM=$peak
    [ ${#times[@]} -eq 0 ] && { T_TIME=-; echo "$command:" >&2; tail -5 "$WORK/out" >&2; }
}

# peer PREPARE COMMAND: one run under /usr/bin/time (its output is the one
# checked, and its peak memory P_MEM), then $RUNS timed runs (hyperfine, or
# a loop); P_TIME is their median.
peer() {
    local prepare=$1 command=$2 i times=()
    [ -n "$prepare" ] && bash -c "$prepare"
    /usr/bin/time -f '%e %M %U %S' -o "$WORK/time" bash -c "$command"
    P_MEM=$(tail -1 "$WORK/time" | awk '{print $2}')
    P_CPU=$(tail -1 "$WORK/time" | awk '{printf "%.2f", $3 + $4}')
    if [ "$RUNS" -le 1 ]; then
        P_TIME=$(tail -1 "$WORK/time" | awk '{print $1}')
    elif [ $HAVE_HYPERFINE = 1 ]; then
        local args=(--runs "$RUNS" --style none --export-json "$WORK/hf.json" --shell bash)
        [ -n "$prepare" ] && args+=(--prepare "$prepare")
        hyperfine "${args[@]}" "$command" >/dev/null 2>&1
        P_TIME=$(python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][0]["median"])' "$WORK/hf.json")
    else
        for ((i = 0; i < RUNS; ++i)); do
            [ -n "$prepare" ] && bash -c "$prepare"
            /usr/bin/time -f '%e' -o "$WORK/time" bash -c "$command"
            times+=("$(tail -1 "$WORK/time")")
        done
        P_TIME=$(printf '%s\n' "${times[@]}" | median)
    fi
}

TABLE=()
row() {  # row NAME TAVRIN PEER-NAME PEER TAVRIN-MEM PEER-MEM CHECK
    local ratio=-
    if [[ $2 =~ ^[0-9.]+$ && $4 =~ ^[0-9.]+$ ]]; then
        ratio=$(awk -v t="$2" -v p="$4" 'BEGIN {if (t > 0) printf "%.2fx", p / t; else print "-"}')
    fi
    TABLE+=("$(printf '| %s | %s s | %s: %s s | %s | %s | %s | %s s | %s s | %s |' "$1" "$2" "$3" \
        "$4" "$ratio" "$(mib "$5")" "$(mib "$6")" "${T_CPU:--}" "${P_CPU:--}" "$7")")
    T_CPU=- P_CPU=-
    echo "${TABLE[-1]}" >&2
}
wants() { [[ ,$ROWS, == *,$1,* ]]; }
built() {
    [ -x "$BUILD/$1" ] && return 0
    echo "$BUILD/$1 is not built (cmake --build $BUILD -j3 --target $(basename "$1"))" >&2
    return 1
}
same_bytes() { cmp -s "$1" "$2" && echo "same bytes" || echo "DIFFERS (bytes)"; }
same_count() { [ "$1" = "$2" ] && echo "same count ($1)" || echo "DIFFERS (counts $1 vs $2)"; }

echo "log: $LOG; runs: $RUNS; $(nproc) processors; $(uptime)" >&2

if wants batch && built bench/search/batch_replace_bench; then
    pairs=(ERROR FAILURE 'WARN ' 'WARNING ' handlers/user.go handlers/account.go
        upstream/client.go upstream/conn.go auth/session.go auth/sess.go status=404
        status=NOT_FOUND status=500 status=FAIL curl/8.5.0 curl/9 checkout pay '\[main\]' '[primary]')
    # The in-order run's document is saved as a new file through the save
    # road at once (Save As: written, synced, renamed into place): the time
    # runs from the bench program's process start through opening and
    # indexing the log, Batch Replace and the save, to the saved file, as
    # sed's runs from its start to its file; its bytes are checked against
    # sed's. The peer's file is synced too, as the save's is.
    rm -f "$WORK/tavrin.out"
    tavrin "rm -f '$WORK/tavrin.out'" \
        "nice -n 0 '$BUILD/bench/search/batch_replace_bench' --doc '$LOG' --only in-order --no-sed --out '$WORK/tavrin.out'" \
        'process start to the saved file:'
    applied=$(echo "$T_OUT" | grep -o -E 'sequential \([^)]*\): [0-9.]+ s, [0-9]+' | awk '{print $NF}')
    pass="$(echo "$T_OUT" | grep -o -E 'start, open and line index [0-9.]+ s'), $(echo "$T_OUT" |
        grep -o -E 'the pass [0-9.]+ s, then Save As [0-9.]+ s')"
    # A pair with more matches than the cap is left out whole and reported
    # as such; sed leaves out the same pairs, so that both do the same work.
    over=" $(echo "$T_OUT" | sed -n '/^sequential (/,$p' |
        sed -n -E 's/^  pair ([0-9]+):.*Over the match cap.*/\1/p' | tr '\n' ' ')"
    expressions="" patterns="" left=0
    for ((i = 0; i < ${#pairs[@]}; i += 2)); do
        if [[ $over == *" $((i / 2 + 1)) "* ]]; then left=$((left + 1)); continue; fi
        find=${pairs[i]//./\\.} find=${find//\//\\/}
        expressions+=" -e 's/$find/${pairs[i + 1]//\//\\/}/g'"
        patterns+=" -e '${pairs[i]//\\/}'"
    done
    peer "" "sed$expressions '$LOG' > '$WORK/sed.out' && sync '$WORK/sed.out' '$WORK'"
    found=$(eval "grep -a -o -F$patterns '$LOG'" | wc -l)
    check="$(same_bytes "$WORK/tavrin.out" "$WORK/sed.out"), $(same_count "${applied:-?}" "$found") replacements; last run: ${pass:-?}"
    rm -f "$WORK/sed.out" "$WORK/tavrin.out"
    over=""
    [ $left -gt 0 ] && over=", $left over the match cap left out by both"
    row "Batch Replace, 10 pairs in order$over, then Save As (process start to the saved file: open and index the log, the pass in the document, then the durable save)" \
        "$T_TIME" "sed, $((10 - left)) expressions, + sync of its file" "$P_TIME" "$T_MEM" "$P_MEM" "$check"
fi

# Keep and delete run as the window runs them: the counting pass (before the
# stream offer), then the stream; the time is both passes (the command to the
# kept lines on disk, the offer's answer left out), the processor time and
# peak memory the whole process's.
if wants keep && built bench/search/tavrin-scan; then
    tavrin "" "'$BUILD/bench/search/tavrin-scan' keep '$LOG' ERROR '$WORK/keep.out'" 'command:'
    peer "" "grep -a -F ERROR '$LOG' > '$WORK/grep.out'"
    row "Keep only lines matching ERROR (command to the kept lines on disk: counting pass + stream to a new document)" "$T_TIME" "grep -F" \
        "$P_TIME" "$T_MEM" "$P_MEM" "$(same_bytes "$WORK/keep.out" "$WORK/grep.out")"
    rm -f "$WORK/keep.out" "$WORK/grep.out"
fi

if wants delete && built bench/search/tavrin-scan; then
    tavrin "" "'$BUILD/bench/search/tavrin-scan' delete '$LOG' ERROR '$WORK/delete.out'" 'command:'
    peer "" "grep -a -v -F ERROR '$LOG' > '$WORK/grep.out'"
    row "Delete lines matching ERROR (command to the kept lines on disk: counting pass + stream to a new document)" "$T_TIME" "grep -v -F" \
        "$P_TIME" "$T_MEM" "$P_MEM" "$(same_bytes "$WORK/delete.out" "$WORK/grep.out")"
    rm -f "$WORK/delete.out" "$WORK/grep.out"
fi

if wants fif && built bench/tools/tavrin-find-in-files; then
    # 1,000 files of about 1 MiB cut from the log at line ends, its stray
    # invalid bytes dropped (Find in Files skips a file it cannot decode, sed
    # would not); each run starts from a fresh copy of them.
    mkdir "$WORK/tree"
    head -c 1000M "$LOG" | iconv -c -f UTF-8 -t UTF-8 |
        (cd "$WORK/tree" && split -C 1M -d -a 4 --additional-suffix=.log - f)
    fresh="rm -rf '$WORK/t' '$WORK/s'; cp -r '$WORK/tree' '$WORK/t'; cp -r '$WORK/tree' '$WORK/s'; sync"
    # Both from the process start: Tavrin's scan of the folder and the
    # replacement (each file made durable), sed reading and rewriting every
    # file, then a sync of the files and their folder.
    tavrin "$fresh" "'$BUILD/bench/tools/tavrin-find-in-files' replace '$WORK/t' 'took=1849ms' 'took=1849 ms' --case" \
        'process start to every file replaced:'
    peer "$fresh" "sed -i.bak 's/took=1849ms/took=1849 ms/g' '$WORK'/s/*.log && sync '$WORK'/s/*.log '$WORK/s'"
    # The last peer run left its tree; the Tavrin tree is made once more.
    rm -rf "$WORK/t" && cp -r "$WORK/tree" "$WORK/t" &&
        "$BUILD/bench/tools/tavrin-find-in-files" replace "$WORK/t" 'took=1849ms' 'took=1849 ms' --case >/dev/null
    differing=$(cd "$WORK/tree" && for f in *.log; do cmp -s "../t/$f" "../s/$f" || echo "$f"; done | wc -l)
    [ "$differing" = 0 ] && check="same bytes (1,000 files)" || check="DIFFERS ($differing files)"
    row "Find in Files replace, 1,000 files of 1 MiB, backups (process start: the scan, then the replacement)" "$T_TIME" "sed -i.bak + sync of its files" \
        "$P_TIME" "$T_MEM" "$P_MEM" "$check"
    rm -rf "$WORK/tree" "$WORK/t" "$WORK/s"
fi

if wants dedupe && built bench/csv/tavrin-csv; then
    # The generated table has no duplicate rows, and its quoted comments
    # span lines whose continuation lines repeat: sort -u would remove lines
    # that are no rows. Both sides therefore run on a table derived from it:
    # its rows that stand whole on one line (starting with the two ids and a
    # quoted name, with balanced quotes and no bare quote after a digit: no
    # row broken across lines, no fragment of one), every second one
    # followed by a copy of the row kept 1,000 rows earlier (a third of its
    # rows are duplicates, spread through the file). Tavrin keeps first
    # occurrences in file order; sort -u, the tool a user reaches for, sorts
    # as it goes. The check sorts Tavrin's output (untimed) and compares
    # bytes.
    gen csv 1G "$CSV"
    DUPS=$WORK/dups.csv
    awk '/^[0-9]+,[0-9]+,"/ && !/[0-9]"/ && gsub(/"/, "\"") % 2 == 0 {
        print; ring[++k % 1024] = $0; if (k % 2 == 0 && k > 1000) print ring[(k - 1000) % 1024] }' \
        "$CSV" >"$DUPS"
    echo "dedupe table: $(wc -c <"$DUPS") bytes, $(wc -l <"$DUPS") rows" >&2
    tavrin "" "'$BUILD/bench/csv/tavrin-csv' '$DUPS' dedupe all --out '$WORK/dedupe.out'" 'dedupe:'
    write=$(echo "$T_OUT" | grep -o -E 'write: [0-9.]+' | grep -o -E '[0-9.]+$')
    dropped=$(echo "$T_OUT" | grep -o -E '[0-9]+ dropped' | awk '{print $1}')
    peer "" "sort -u '$DUPS' > '$WORK/sort.out'"
    removed=$(($(wc -l <"$DUPS") - $(wc -l <"$WORK/sort.out")))
    check="$(same_count "${dropped:-?}" "$removed") removed (rows vs lines)"
    sort "$WORK/dedupe.out" >"$WORK/dedupe.sorted"
    check="$(same_bytes "$WORK/dedupe.sorted" "$WORK/sort.out") once sorted, $check"
    # The last run's write time is added to the median of the dedupe times.
    [ -n "$write" ] && [[ $T_TIME =~ ^[0-9.]+$ ]] && T_TIME=$(awk -v a="$T_TIME" -v b="$write" 'BEGIN {printf "%.3f", a + b}')
    row "CSV dedupe, whole rows, written out (csv-1g, single-line rows, a third duplicates)" \
        "$T_TIME" "sort -u" "$P_TIME" "$T_MEM" "$P_MEM" "$check"
    rm -f "$WORK/dedupe.out" "$WORK/dedupe.sorted" "$WORK/sort.out" "$DUPS"
fi

if wants sort && built bench/textcommands/textcmd-doc-bench; then
    # Sort Lines over the whole of a 256 MiB log (the command's limit), from
    # the bench program's process start through opening and indexing the
    # file, the command and writing the sorted text to a file (what sort
    # does from its start to its output), in the C locale (the root
    # collation) and in en_US.UTF-8, beside sort in the same locale.
    # Sort Lines refuses ill-formed UTF-8: the log's first 256 MiB with its
    # stray bytes dropped. Both sorts keep every line; the check sorts both
    # outputs by bytes (untimed) and compares them.
    head -c 256M "$LOG" | iconv -c -f UTF-8 -t UTF-8 >"$WORK/sort.log"
    for locale in C en_US.UTF-8; do
        if [ $locale != C ] && ! locale -a | grep -qi '^en_US.utf-\?8$'; then
            echo "sort row: $locale is not installed (localedef -i en_US -f UTF-8 en_US.UTF-8)" >&2
            continue
        fi
        tavrin "" "LC_ALL=$locale '$BUILD/bench/textcommands/textcmd-doc-bench' --doc '$WORK/sort.log' --sort-lines --out '$WORK/tavrin.out'" \
            'process start to the sorted file written:'
        peer "" "LC_ALL=$locale sort '$WORK/sort.log' -o '$WORK/sort.out'"
        sort "$WORK/tavrin.out" >"$WORK/tavrin.sorted"
        sort "$WORK/sort.out" >"$WORK/peer.sorted"
        check="$(same_bytes "$WORK/tavrin.sorted" "$WORK/peer.sorted") once both sorted by bytes"
        row "Sort Lines, 256 MiB, LC_ALL=$locale (process start to the sorted file: open and index, the command, the file written)" \
            "$T_TIME" "sort" "$P_TIME" "$T_MEM" "$P_MEM" "$check"
        rm -f "$WORK/tavrin.out" "$WORK/sort.out" "$WORK/tavrin.sorted" "$WORK/peer.sorted"
    done
    rm -f "$WORK/sort.log"
fi

if wants filter && built bench/search/tavrin-scan; then
    tavrin "" "'$BUILD/bench/search/tavrin-scan' entire '$LOG' ERROR" 'scan:'
    lines=$(echo "$T_OUT" | grep -o -E '^lines: [0-9]+' | awk '{print $2}')
    peer "" "grep -a -c -F ERROR '$LOG' > '$WORK/count'"
    row "Filter \"Entire File\", ERROR" "$T_TIME" "grep -c -F" "$P_TIME" "$T_MEM" "$P_MEM" \
        "$(same_count "${lines:-?}" "$(cat "$WORK/count")") lines"
fi

if wants regex && built bench/search/tavrin-search; then
    # Two lazy loops in sequence, every match counted (ripgrep's -o lines
    # are the matches).
    pattern='(.+?)=(.+?) '
    tavrin "" "'$BUILD/bench/search/tavrin-search' '$LOG' '$pattern' --regex --case" 'search:'
    found=$(echo "$T_OUT" | grep -o -E '^matches: [0-9]+' | awk '{print $2}')
    peer "" "rg --no-mmap -c '$pattern' '$LOG' > '$WORK/count'"
    matches=$(rg --no-mmap -o "$pattern" "$LOG" | wc -l)
    row "Search, regular expression '$pattern' (every match; opening and indexing left out of the time)" \
        "$T_TIME" "rg --no-mmap -c" "$P_TIME" "$T_MEM" "$P_MEM" "$(same_count "${found:-?}" "$matches") matches"
fi

if wants index && built bench/ui/ui-index-bench; then
    # One process times, per round and on the same warm page cache, the
    # window (open to the status bar's exact count), the index engine alone
    # over a mapping of the file, and wc -l; the medians of $RUNS rounds.
    # The processor time of each side is one round's (the median over the
    # rounds, as the bench measures each run apart), beside one wc -l run:
    # the whole process's would hold every round of the window, the engine
    # and wc -l itself.
    /usr/bin/time -f '%U %S %M' -o "$WORK/time" env QT_QPA_PLATFORM=offscreen \
        "$BUILD/bench/ui/ui-index-bench" "$LOG" "$RUNS" >"$WORK/out" 2>&1
    median_line=$(grep '^median:' "$WORK/out")
    window=$(echo "$median_line" | grep -o -E 'window [0-9.]+' | head -1 | awk '{printf "%.3f", $2 / 1000}')
    engine=$(echo "$median_line" | grep -o -E 'engine alone [0-9.]+' | awk '{printf "%.3f", $3 / 1000}')
    window_cpu=$(echo "$median_line" | grep -o -E 'processor per round: window [0-9.]+' | awk '{printf "%.2f", $NF / 1000}')
    engine_cpu=$(echo "$median_line" | grep -o -E 'engine [0-9.]+ ms$' | awk '{printf "%.2f", $2 / 1000}')
    counts=$(grep -o -E 'lines [0-9]+ / [0-9]+' "$WORK/out" | tail -1)
    T_CPU=${window_cpu:--}
    mem=$(tail -1 "$WORK/time" | awk '{print $3}')
    peer "" "wc -l '$LOG' > '$WORK/count'"
    wc_cpu=$P_CPU
    newlines=$(awk '{print $1}' "$WORK/count")
    check="$(same_count "$(echo "$counts" | awk '{print $2}')" "$newlines") lines (window vs wc -l)"
    check+=", $(same_count "$(echo "$counts" | awk '{print $4}')" "$newlines") (engine vs wc -l)"
    [ -z "$window" ] && { window=-; tail -5 "$WORK/out" >&2; }
    row "Line index in the window, open to the exact count" "$window" "wc -l" "$P_TIME" "$mem" \
        "$P_MEM" "$check; window / engine alone: $(awk -v w="$window" -v e="$engine" \
        'BEGIN {if (e > 0) printf "%.2fx", w / e; else print "-"}')"
    T_CPU=${engine_cpu:--} P_CPU=$wc_cpu
    row "Line index, the engine alone (same process, same rounds)" "${engine:--}" "wc -l" \
        "$P_TIME" - - "peak memory is the window row's process"
fi

if wants compare && built bench/compare/tavrin-compare; then
    # The compare window compares at most 256 MiB of each side: both tools
    # get the log's first 255 MiB (whole lines), so that both compare all of
    # it, and a copy with 1,000 lines changed. Tavrin's time runs from
    # opening the left file (mapped, line index built) through Compare With
    # the right one (its lines found, both sides hashed, the diff and its
    # rows) to the text of the first screen of rows read; the window's
    # drawing is not in it. Two peers: diff (the same question, answered with
    # hunks) and cmp -l (reading both files and listing the changed bytes:
    # the least a comparison can do).
    head -c 255M "$LOG" | head -n -1 > "$WORK/left.log"
    "$BUILD/bench/compare/tavrin-compare" mutate "$WORK/left.log" "$WORK/right.log" 1000 >/dev/null
    tavrin "" "'$BUILD/bench/compare/tavrin-compare' run '$WORK/left.log' '$WORK/right.log' --runs 1" 'total'
    changes=$(echo "$T_OUT" | grep -o -E '[0-9]+ changes' | head -1 | awk '{print $1}')
    lines=$(echo "$T_OUT" | grep -o -E '[0-9]+ left and [0-9]+ right lines' | head -1 | awk '{print $1 "/" $4}')
    notices=$(echo "$T_OUT" | grep -c 'notice:')
    tavrin_cpu=$T_CPU
    peer "" "diff '$WORK/left.log' '$WORK/right.log' > '$WORK/diff.out'; test \$? -le 1"
    hunks=$(grep -c -E '^[0-9]' "$WORK/diff.out")
    diff_lines="$(grep -c '^<' "$WORK/diff.out")/$(grep -c '^>' "$WORK/diff.out")"
    # Counted by changed lines: a line changed just before a copy of its old
    # text is one hunk for diff and two blocks (an insertion and a deletion)
    # for Tavrin, the same lines either way.
    check="$(same_count "$diff_lines" "${lines:-?}") left/right changed lines; diff $hunks hunks, Tavrin ${changes:-?} blocks"
    [ "$notices" != 0 ] && check+=", $notices notices (a side cut short?)"
    name="Compare two logs of 255 MiB, 1,000 lines changed (open and index the left, Compare With the right: its lines, both sides hashed, the diff and its rows, the first screen's text)"
    row "$name" "$T_TIME" "diff" "$P_TIME" "$T_MEM" "$P_MEM" "$check"
    T_CPU=$tavrin_cpu
    peer "" "cmp -l '$WORK/left.log' '$WORK/right.log' > '$WORK/cmp.out'; test \$? -le 1"
    bytes=$(wc -l < "$WORK/cmp.out")
    row "$name" "$T_TIME" "cmp -l" "$P_TIME" "$T_MEM" "$P_MEM" "same run as the row above; cmp -l lists $bytes changed bytes"
    rm -f "$WORK/left.log" "$WORK/right.log" "$WORK/diff.out" "$WORK/cmp.out"
fi

if wants rewrite && built bench/persistence/tavrin-save-bench; then
    # The save bench times cp + sync itself, right after the same preparation.
    /usr/bin/time -f '%M' -o "$WORK/time" "$BUILD/bench/persistence/tavrin-save-bench" rewrite "$LOG" \
        "$WORK/rewrite.log" "$RUNS" >"$WORK/out" 2>&1
    line=$(grep 'atomic rewrite' "$WORK/out")
    rewrite=$(echo "$line" | grep -o -E 'median of [0-9]+: [0-9.]+' | grep -o -E '[0-9.]+$')
    cp=$(echo "$line" | grep -o -E 'cp \+ sync of the copy [0-9.]+' | grep -o -E '[0-9.]+$')
    row "Atomic rewrite with 5 edits (durable)" "${rewrite:--}" "cp + sync of the copy and its folder" "${cp:--}" \
        "$(tail -1 "$WORK/time")" - "same size by design (5 edits)"
    rm -f "$WORK/rewrite.log"*
fi

echo
echo "$(basename "$LOG"), median of $RUNS run(s); load: $(uptime | sed 's/.*load average: //')"
echo "| command | Tavrin | peer | ratio | Tavrin peak | peer peak | Tavrin user+sys | peer user+sys | check |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${TABLE[@]}"
