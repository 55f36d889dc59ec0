#!/usr/bin/env bash
# Find in files beside GNU grep and ripgrep, with the page cache warm:
#   bench/tools/compare.sh [BUILD_DIR]
# Makes (once) a tree of about 20,000 logs of 1 KiB-50 MiB (~2 GB) cut from
# the corpus's log-4g.log, then times the folder scan (literal, ignoring
# case, regex), one file of one 50 MiB line, the open-documents search over
# log-4g.log and a replacement in 1,000 files of 1 MiB with backups.
set -euo pipefail
build="${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
tool="$build/bench/tools/tavrin-find-in-files"
corpus="${TAVRIN_CORPUS_DIR:-/work/corpus}"
tree="$corpus/fif-tree"
literal="${LITERAL:-user=u4242 }"
icu_regex='user=u4242\d took=\d{4}ms'
ere='user=u4242[0-9] took=[0-9]{4}ms'
have_rg=$(command -v rg >/dev/null && echo yes || echo no)

timed() {  # wall seconds of a command, its output counted in lines
    local start end lines
    start=$(date +%s.%N)
    lines=$("$@" | wc -l)
    end=$(date +%s.%N)
    echo "$(echo "$start $end" | awk '{printf "%.3f", $2 - $1}') s ($lines lines)"
}

[[ -f "$corpus/log-4g.log" ]] || "$(dirname "$0")/../make-corpus"
[[ -d "$tree" ]] || "$tool" make-tree "$corpus/log-4g.log" "$tree" --files 20000
echo "tree: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1); load $(cut -d' ' -f1-3 /proc/loadavg)"
cat $(find "$tree" -type f) >/dev/null

echo "== literal '$literal'"
"$tool" scan "$tree" "$literal" --case
echo "grep -rnF: $(timed grep -rnF "$literal" "$tree")"
[[ $have_rg == yes ]] && echo "rg -nF:    $(timed rg -nF "$literal" "$tree")"
echo "== ignoring case"
"$tool" scan "$tree" "$literal"
echo "grep -rniF: $(timed grep -rniF "$literal" "$tree")"
[[ $have_rg == yes ]] && echo "rg -niF:    $(timed rg -niF "$literal" "$tree")"
echo "== regex '$icu_regex'"
"$tool" scan "$tree" "$icu_regex" --regex --case
echo "grep -rnE: $(timed grep -rnE "$ere" "$tree")"
[[ $have_rg == yes ]] && echo "rg -n:     $(timed rg -n "$ere" "$tree")"

work=$(mktemp -d "$corpus/fif-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "== one line of 50 MiB"
mkdir "$work/giant"
head -c 52428800 /dev/zero | tr '\0' 'x' >"$work/giant/line.txt"
"$tool" scan "$work/giant" "needle" --case
"$tool" scan "$work/giant" "need.e" --regex --case

echo "== open documents: log-4g.log"
"$tool" open "$corpus/log-4g.log" "$literal" --case
echo "grep -c -F: $(timed grep -c -F "$literal" "$corpus/log-4g.log")"
[[ $have_rg == yes ]] && echo "rg -c -F:   $(timed rg -c -F "$literal" "$corpus/log-4g.log")"

echo "== replace in 1,000 files of 1 MiB with backups"
mkdir "$work/replace" "$work/sed"
head -c 1048576 "$corpus/log-1g.log" >"$work/one.log"
for i in $(seq 1 1000); do cp "$work/one.log" "$work/replace/f$i.log"; cp "$work/one.log" "$work/sed/f$i.log"; done
"$tool" replace "$work/replace" "took=1849ms" "took=1849 ms" --case
start=$(date +%s.%N)
sed -i.bak 's/took=1849ms/took=1849 ms/g' "$work"/sed/*.log
end=$(date +%s.%N)
echo "sed -i.bak: $(echo "$start $end" | awk '{printf "%.3f", $2 - $1}') s"
