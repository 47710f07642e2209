#!/usr/bin/env python3
"""Two Python threads sharing one memory-mode engine: queries per wall second with one thread and with two.

    python bench/bench_two_threads.py DB.h5 QUERIES.json [--rounds 5] [-w t0.7 -w top10]

QUERIES.json is the query file bench/bench_disk_topk.py writes next to the database (a list of [kind, bit text]
pairs: outside molecules, members, moved and flipped members). Each engine call releases the interpreter lock,
so two threads should answer close to twice the queries of one on two cores. Each round runs every query once on
one thread, then the same queries split between two threads (alternate queries each), and reports the best round
of each (the machine's load shows as slower rounds, not as a better one). The machine's load average is printed
before and after; KESTREL_KERNEL_LEVEL forces a kernel level as for every kestrelLib process.
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_disk_topk import workload  # noqa: E402
from data import cpu_model  # noqa: E402

def timed(engine, texts: list[str], threshold: float, k: int, threads: int) -> float:
    """Wall seconds for `threads` threads to answer `texts` between them (thread i takes every threads-th)."""
    start = threading.Barrier(threads + 1)

    def work(i: int) -> None:
        start.wait()
        for text in texts[i::threads]:
            engine._search(text, threshold, k)

    pool = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in pool:
        t.join()
    return time.perf_counter() - t0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("db")
    ap.add_argument("queries")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("-w", action="append", default=None, help="workload: topK or tT (default t0.7 and top10)")
    args = ap.parse_args()
    import kestrelLib

    texts = [text for _, text in json.loads(Path(args.queries).read_text())]
    engine = kestrelLib.FPSearchEngineBase(args.db, "memory")
    print(f"CPU: {cpu_model()}; kernel level {kestrelLib.kernel_level()}; {engine.num_mols:,} molecules; "
          f"{len(texts)} queries; load average before {os.getloadavg()[0]:.2f}")
    print("| workload | 1 thread: queries/s | 2 threads: queries/s | 2 threads / 1 thread |")
    print("|---|---|---|---|")
    for name in args.w or ["t0.7", "top10"]:
        threshold, k = workload(name)
        timed(engine, texts, threshold, k, 1)  # warm the caches once
        one = min(timed(engine, texts, threshold, k, 1) for _ in range(args.rounds))
        two = min(timed(engine, texts, threshold, k, 2) for _ in range(args.rounds))
        print(f"| {name} | {len(texts) / one:,.0f} | {len(texts) / two:,.0f} | {one / two:.2f}x |")
    print(f"load average after {os.getloadavg()[0]:.2f}")
    engine.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
