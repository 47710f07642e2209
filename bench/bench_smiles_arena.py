#!/usr/bin/env python3
"""What the in-memory IDs and SMILES of a memory-mode engine cost: bytes, open time, and the searches and
look-ups that read them, two builds of kestrelLib side by side.

    python bench/bench_smiles_arena.py DB.h5 QUERIES.json --lib before=DIR --lib after=DIR [--rounds 3]
        [--queries 100] [--lookups 10000]

QUERIES.json is a list of [kind, bit text] pairs (the fingerprints of DB.h5's size). Each --lib names a
directory holding a kestrelLib build; each round runs every build in a fresh process, in turns, so that a busy
machine weighs on all alike. Per process: the resident set added by opening the database in memory mode
(kestrel.Database; /proc/self/status before and after), the open's wall time, the in-memory texts' bytes and
load time (kestrelLib._smiles_arena_info); the median thread-CPU time of a top-1000 `_search` (each hit's ID
comes from memory); and the wall time of `Database.smiles_for` over --lookups IDs taken from those hits (best
of three); and the median thread-CPU time of a top-100000 `_search` over 10 of the queries, where the
builds' difference divided by 100,000 is what reading one hit's ID costs more or less. Every build must give
the same hits and SMILES, or the run fails. Prints one line per build and
round, then the medians over the rounds.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

CHILD = r'''
import json, sys, time
sys.path.insert(0, {lib!r}); sys.path.insert(0, {pkg!r})
import hashlib, statistics
def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
import kestrel, kestrelLib
queries = [q[1] for q in json.load(open({queries!r}))][:{nq}]
before = rss(); t = time.perf_counter()
db = kestrel.Database({db!r}, mode="memory", verbose=False)
opened = time.perf_counter() - t
added = rss() - before
info = kestrelLib._smiles_arena_info(db.engine)
times, ids, digest = [], [], hashlib.sha256()
for q in queries:
    t = time.thread_time()
    hits = db.engine._search(q, 0.0, 1000)
    times.append(time.thread_time() - t)
    digest.update(repr(sorted(hits)).encode())
    ids.extend(h[0] for h in hits)
ids = ids[:{nl}]
# many hits: the IDs' share of a search (one idOfRow a hit) shows as the builds' difference
wide = []
for q in queries[:10]:
    t = time.thread_time()
    hits = db.engine._search(q, 0.0, 100000)
    wide.append(time.thread_time() - t)
    digest.update(repr(sorted(hits)).encode())
best = float("inf")
for _ in range(3):
    t = time.perf_counter()
    smiles = db.smiles_for(ids)
    best = min(best, time.perf_counter() - t)
digest.update(repr(smiles).encode())
print(json.dumps(dict(n=len(db), rss=added, open=opened, bytes=info["bytes"], load=info["load_seconds"],
                      search_ms=1000 * statistics.median(times), wide_ms=1000 * statistics.median(wide),
                      lookup_s=best, lookups=len(ids),
                      digest=digest.hexdigest())))
'''


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("db")
    ap.add_argument("queries")
    ap.add_argument("--lib", action="append", required=True, help="NAME=DIR of a kestrelLib build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--queries", dest="nq", type=int, default=100)
    ap.add_argument("--lookups", type=int, default=10_000)
    a = ap.parse_args()
    libs = [x.split("=", 1) for x in a.lib]
    runs: dict[str, list[dict]] = {name: [] for name, _ in libs}
    for r in range(a.rounds):
        for name, lib in (libs if r % 2 == 0 else libs[::-1]):
            code = CHILD.format(lib=str(Path(lib).resolve()), pkg=str(ROOT / "python"), db=a.db,
                                queries=a.queries, nq=a.nq, nl=a.lookups)
            out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
            m = json.loads(out.stdout.strip().splitlines()[-1])
            runs[name].append(m)
            print(f"round {r} {name}: {m['bytes'] / m['n']:.1f} B/molecule in memory, rss +{m['rss'] / m['n']:.1f} "
                  f"B/molecule, open {m['open']:.2f} s (texts {m['load']:.2f} s), top-1000 {m['search_ms']:.2f} ms, "
                  f"top-100000 {m['wide_ms']:.1f} ms, "
                  f"{m['lookups']} SMILES {1000 * m['lookup_s']:.1f} ms  load {os.getloadavg()[0]:.2f}", flush=True)
    digests = {m["digest"] for ms in runs.values() for m in ms}
    if len(digests) != 1:
        sys.exit(f"the builds disagree: {len(digests)} different answers")
    for name, ms in runs.items():
        med = {k: statistics.median(m[k] for m in ms) for k in ("bytes", "rss", "open", "load", "search_ms",
                                                                  "wide_ms", "lookup_s")}
        n = ms[0]["n"]
        print(f"median {name}: {med['bytes'] / n:.1f} B/molecule, rss +{med['rss'] / n:.1f} B/molecule, open "
              f"{med['open']:.2f} s (texts {med['load']:.2f} s), top-1000 {med['search_ms']:.2f} ms, top-100000 "
              f"{med['wide_ms']:.1f} ms, "
              f"SMILES of {ms[0]['lookups']} IDs {1000 * med['lookup_s']:.1f} ms")


if __name__ == "__main__":
    main()
