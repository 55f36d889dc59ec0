#!/usr/bin/env bash
# Writes the special CSV files of the CSV benchmarks (bench/README.md):
#   bench/csv/make-special-csv.sh long-keys ROWS OUT   id,url,size rows whose URLs share an
#                                                        80-byte prefix (seeded, repeatable)
#   bench/csv/make-special-csv.sh huge-field MIB OUT   a small table with one quoted field of
#                                                        MIB MiB (commas, doubled quotes, line breaks)
set -euo pipefail
kind="${1:-}"
count="${2:-}"
out="${3:-}"
if [[ -z "$kind" || -z "$count" || -z "$out" ]]; then
    sed -n '2,6p' "$0" >&2
    exit 2
fi
tmp="$out.partial"
case "$kind" in
long-keys)
    awk -v rows="$count" 'BEGIN {
        srand(1)
        prefix = "https://downloads.example-mirror.org/archive/releases/stable/linux/x86_64/pkgs/"
        while (length(prefix) < 80) prefix = prefix "x"
        split("Alpha beta Gamma delta epsilon Zeta eta Theta iota kappa Lambda mu", words, " ")
        print "id,url,size"
        for (r = 1; r <= rows; r++) {
            w = words[int(rand() * 12) + 1]
            v = int(rand() * 1000)
            n = int(rand() * 100000000)
            printf "%d,%s%s/%s-%d.%d/%08x.tar.gz,%d\n", r, prefix, w, tolower(w), v, n % 97, n, n % 65536
        }
    }' >"$tmp"
    ;;
huge-field)
    line='lorem ipsum, ""quoted"" dolor sit amet; consectetur adipiscing.'
    [[ ${#line} -eq 63 ]] || { echo "line must be 63 bytes" >&2; exit 1; }
    {
        printf 'id,name,payload,note\n1,small,"a, b",x\n2,other,plain,y\n3,third,"c ""d""",z\n'
        printf '4,big,"'
        set +o pipefail  # yes ends on SIGPIPE
        yes "$line" | head -n $((count * 1024 * 1024 / 64))
        set -o pipefail
        printf '",after\n5,tail,plain,w\n6,last,"e, f",v\n'
    } >"$tmp"
    ;;
*)
    echo "unknown kind $kind" >&2
    exit 2
    ;;
esac
mv "$tmp" "$out"
