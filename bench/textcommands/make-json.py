#!/usr/bin/env python3
"""Writes a compact JSON document of about SIZE bytes (default 256 MiB): an
array of log-like records with nested objects, arrays, escapes and non-ASCII
text, for the Format JSON benchmark.  usage: make-json.py OUT [SIZE]"""
import json
import random
import sys

out = sys.argv[1]
size = int(sys.argv[2]) if len(sys.argv) > 2 else 268_435_456
rng = random.Random(1)
names = ["Núñez Peña", "Δημήτρης", "plain", "quote \" and \\ slash", "tab\there", "😀 emoji"]
with open(out, "w", encoding="utf-8") as f:
    f.write("[")
    written = 1
    first = True
    while written < size - 200:
        rec = {
            "id": rng.randrange(1 << 40),
            "ts": "2026-01-01T00:00:%02d.%03dZ" % (rng.randrange(60), rng.randrange(1000)),
            "level": rng.choice(["INFO", "WARN", "ERROR", "DEBUG"]),
            "user": {"name": rng.choice(names), "tags": [rng.randrange(100) for _ in range(3)]},
            "ok": rng.random() < 0.5,
            "score": rng.random() * 1000,
            "empty": {},
            "none": None,
        }
        s = ("" if first else ",") + json.dumps(rec, ensure_ascii=False, separators=(",", ":"))
        first = False
        f.write(s)
        written += len(s.encode("utf-8"))
    f.write("]")
