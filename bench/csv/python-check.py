#!/usr/bin/env python3
"""Checks tavrin-csv's answers against Python's csv module on a table.

    bench/csv/python-check.py TOOL FILE [--header]

Reads FILE with csv.reader and computes what sorts (every kind, both
directions, in memory and spilled), filters, dedupes and counts must give,
then runs TOOL (build/bench/csv/tavrin-csv) and compares the record ids it
writes (the first field of each row). Records that break the quoting rules are
left out of the comparison: Python's reader and this engine decode damaged
quoting differently by design. Prints one line per case and exits non-zero
when a case disagrees. Meant for files of a few tens of MB (it is plain Python).
"""

import collections
import csv
import io
import os
import re
import subprocess
import sys
import tempfile
import unicodedata


def split_records(data):
    """Record byte ranges and the anomaly flag, by the engine's state machine."""
    out = []
    start = 0
    state = 0
    at_start = True
    anomaly = False
    i = 0
    n = len(data)
    if data.startswith(b"\xef\xbb\xbf"):
        start = i = 3
    quote, comma, lf, cr = 0x22, 0x2C, 0x0A, 0x0D
    while i < n:
        b = data[i]
        if state == 0:
            if b == quote and at_start:
                state, at_start = 1, False
            elif b == quote:
                anomaly = True  # a bare quote inside an unquoted field
            elif b == comma:
                at_start = True
            elif b == lf:
                out.append((start, i + 1, anomaly))
                start, state, at_start, anomaly = i + 1, 0, True, False
            elif b != cr:
                at_start = False
        elif state == 1:
            j = data.find(b'"', i)
            if j < 0:
                i = n
                break
            i = j
            state = 2
        elif state == 2:
            if b == quote:
                state = 1
            elif b == comma:
                state, at_start = 0, True
            elif b == lf:
                out.append((start, i + 1, anomaly))
                start, state, at_start, anomaly = i + 1, 0, True, False
            elif b == cr:
                state = 3
            else:
                state, anomaly, at_start = 0, True, False
        else:
            state = 0
            if b == lf:
                out.append((start, i + 1, anomaly))
                start, at_start, anomaly = i + 1, True, False
            else:
                anomaly, at_start = True, False
        i += 1
    if start < n:
        out.append((start, n, anomaly or state == 1))
    return out


def natural_key(text):
    key = []
    for run in re.findall(r"[0-9]+|[^0-9]+", text.lower()):
        if run[0].isdigit() and run.isascii():
            digits = run.lstrip("0") or "0"
            key.append("\x01" + chr(min(len(digits), 255)) + digits)
        else:
            key.append(run)
    return "".join(key).encode()


SPACES = "".join(chr(c) for c in range(0x110000) if unicodedata.category(chr(c)) == "Zs") + "\t"


def number(text):
    t = text.strip(SPACES)
    if not t or t[0] in "+-" and len(t) > 1 and t[1] in "+-":
        return None
    if "_" in t or t.lower().lstrip("+-").startswith("0x"):
        return None
    try:
        v = float(t)
    except ValueError:
        return None
    return None if v != v else v


DATE = re.compile(r"^(\d{1,4})([-./])(\d{1,2})\2(\d{1,4})(?:[T ](\d{1,2}):(\d{1,2})(?::(\d{1,2})(?:\.(\d{0,3}))?)?)?$")


def date(text):
    m = DATE.match(text.strip(SPACES))
    if not m:
        return None
    a, b, c = int(m.group(1)), int(m.group(3)), int(m.group(4))
    year, month, day = (a, b, c) if a > 31 else (c, a, b)
    year += 2000 if year < 70 else 1900 if year < 100 else 0
    if not (1 <= month <= 12 and 1 <= day <= 31 and 1000 <= year <= 9999):
        return None
    hour, minute, second = (int(m.group(k) or 0) for k in (5, 6, 7))
    if hour > 23 or minute > 59 or second > 60:
        return None
    millis = int((m.group(8) or "0").ljust(3, "0")[:3]) if m.group(8) else 0
    return (year, month, day, hour, minute, second, millis)


def sort_key(kind, value):
    if kind == "text":
        return value.lower().encode()
    if kind == "textBinary":
        return value.encode()
    if kind == "natural":
        return natural_key(value)
    return number(value) if kind == "numeric" else date(value)


def expected_sort(rows, column, kind, ascending):
    keys = [(sort_key(kind, r[column]) if column < len(r) else sort_key(kind, "")) for r in rows]
    order = list(range(len(rows)))
    if kind in ("numeric", "date"):
        parsed = [i for i in order if keys[i] is not None]
        rest = [i for i in order if keys[i] is None]
        parsed.sort(key=lambda i: keys[i], reverse=not ascending)
        # reverse=True keeps equal keys in their order, as the engine does
        return parsed + rest
    order.sort(key=lambda i: keys[i], reverse=not ascending)
    return order


def main():
    tool, path = sys.argv[1], sys.argv[2]
    header = "--header" in sys.argv
    data = open(path, "rb").read()
    ranges = split_records(data)
    rows = []
    for start, end, _ in ranges:
        text = data[start:end].decode("utf-8", "replace")
        parsed = next(csv.reader(io.StringIO(text, newline="")), [])
        rows.append(parsed)
    first = 1 if header else 0
    width = collections.Counter(len(r) for r in rows).most_common(1)[0][0]
    damaged = {i for i, (s, e, a) in enumerate(ranges) if a or len(rows[i]) != width}
    ids = [r[0] if r else "" for r in rows]
    clean_ids = {ids[i] for i in range(first, len(rows)) if i not in damaged}
    failures = 0
    tmp = tempfile.mkdtemp(prefix="tavrin-python-check.")

    def run(args):
        out = os.path.join(tmp, "out.csv")
        subprocess.run([tool, path] + args + ["--out", out] + (["--header"] if header else []),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        got = [r[0] if r else "" for r in csv.reader(open(out, newline="", encoding="utf-8", errors="replace"))]
        os.remove(out)
        return got[first:] if header else got

    def report(name, got, want):
        nonlocal failures
        got = [g for g in got if g in clean_ids]
        want = [w for w in want if w in clean_ids]
        ok = got == want
        failures += 0 if ok else 1
        print(("ok   " if ok else "FAIL ") + name + ("" if ok else f" (first difference at {next(i for i, (a, b) in enumerate(zip(got + [None], want + [None])) if a != b)})"))

    data_rows = rows[first:]
    data_ids = ids[first:]
    for column, kinds in ((1, ("text", "textBinary", "natural")),) if "--long-keys" in sys.argv else (
            (3, ("text", "textBinary", "natural")), (4, ("text",)), (12, ("text", "textBinary")),
            (7, ("numeric",)), (5, ("numeric",)), (9, ("date",)), (10, ("date",))):
        for kind in kinds:
            for ascending in (True, False):
                want = [data_ids[i] for i in expected_sort(data_rows, column, kind, ascending)]
                for budget in ("209715200", "1000000"):
                    args = ["sort", str(column), kind, "--budget", budget] + ([] if ascending else ["--desc"])
                    report(f"sort {column} {kind} {'asc' if ascending else 'desc'} budget {budget}", run(args), want)
    if "--long-keys" in sys.argv:
        return 1 if failures else 0
    # Filters (case-insensitive contains, equals, numeric comparison).
    for column, match, query in ((4, "contains", "port"), (4, "equals", "Oslo"), (7, "greaterThan", "500")):
        def holds(r):
            if column >= len(r):
                return False
            v = unicodedata.normalize("NFC", r[column]).lower()
            q = unicodedata.normalize("NFC", query).lower()
            if match == "contains":
                return q in v
            if match == "equals":
                return v == q
            a, b = number(r[column]), number(query)
            return a is not None and b is not None and a > b
        want = [data_ids[i] for i, r in enumerate(data_rows) if holds(r)]
        report(f"filter {column} {match} {query}", run(["filter", str(column), match, query]), want)
    # Dedupe on a column, every keep rule.
    for keep in ("first", "last", "none"):
        groups = collections.defaultdict(list)
        for i, r in enumerate(data_rows):
            groups[r[1] if len(r) > 1 else ""].append(i)
        drop = set()
        for members in groups.values():
            if len(members) > 1:
                drop.update(members[1:] if keep == "first" else members[:-1] if keep == "last" else members)
        want = [data_ids[i] for i in range(len(data_rows)) if i not in drop]
        report(f"dedupe 1 keep {keep}", run(["dedupe", "1", "--keep", keep]), want)
    # Value counts of a column.
    counts = collections.Counter(r[4] for r in data_rows if len(r) > 4)
    want = sorted(counts.items(), key=lambda kv: (-kv[1], unicodedata.normalize("NFC", kv[0]).encode()))
    out = subprocess.run([tool, path, "counts", "4"] + (["--header"] if header else []), check=True,
                         capture_output=True).stdout.decode("utf-8", "replace")
    got = [tuple(line.rsplit("\t", 1)) for line in out.split("\n") if line]
    got = [(v, int(c)) for v, c in got]
    ok = got == want
    failures += 0 if ok else 1
    print(("ok   " if ok else "FAIL ") + "counts 4")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
