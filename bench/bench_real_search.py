"""Single-query search on real molecules at full size: top-k at threshold 0 and threshold searches, memory and
disk engines, next to the C++ brute-force scan of the candidate popcount bins, every result checked.

    KESTREL_BUILD_DIR=build/NAME python bench/bench_real_search.py [--n 0] [--queries 100] [--modes memory,disk]
        [--source fp_1024_100000] [--perturb 0.1] [--batch]

Data: the cached MOSES Morgan fingerprints (bench/.cache/fp_1024_all.npy, made by bench/data.py; 1,936,962
molecules, 1024 bits); --n N takes a seeded sample of N of them instead of all. The database (default clustering
threshold 0.15) is built once and cached as bench/.cache/topk_full.h5 (or topk_N.h5).
Queries: molecules of the set (seed 11); with --perturb F those fingerprints with a fraction F of their 1024 bit
positions flipped (seed 12). --source takes another cached array (e.g. fp_1024_100000, the quick size) and
builds its database as bench/.cache/<source>.h5. --batch adds one _batch_search of all queries at t=0.7,
limit 100, against a loop of _search (wall time and process CPU time, all threads). Times: thread CPU time per query around the Python call (kestrelLib)
and inside C++ (brute force: scan and sort, no Python objects), median and 95th percentile.
Exactness: with the unlimited limit the hits equal the brute-force hits at or above the threshold with equal
float scores; with a limit the scores equal the brute-force top scores. Any difference exits non-zero.
"""
import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / os.environ.get("KESTREL_BUILD_DIR", "build")))
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests"))
import kestrelLib  # noqa: E402
import data  # noqa: E402
from data import rss_bytes  # noqa: E402
from reference import BruteForceLib, _p  # noqa: E402

UNLIMITED = 2**31 - 1
WORKLOADS = [("top-10, t=0", 0.0, 10), ("top-1000, t=0", 0.0, 1000)] + [
    (f"t={t}", t, UNLIMITED) for t in (0.5, 0.6, 0.7, 0.8, 0.9)]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=0, help="sample size (0: every molecule)")
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--modes", default="memory,disk")
    ap.add_argument("--source", default="fp_1024_all")
    ap.add_argument("--perturb", type=float, default=0.0)
    ap.add_argument("--batch", action="store_true")
    args = ap.parse_args()

    cache = ROOT / "bench" / ".cache"
    packed = np.load(cache / f"{args.source}.npy", mmap_mode="r")
    rows = np.load(cache / f"{args.source}.rows.npy")
    if args.source != "fp_1024_all":
        packed, h5 = np.ascontiguousarray(packed), cache / f"{args.source}.h5"
    elif args.n:
        sel = np.sort(np.random.default_rng(5).choice(len(rows), args.n, replace=False))
        packed, rows, h5 = np.ascontiguousarray(packed[sel]), rows[sel], cache / f"topk_{args.n}.h5"
    else:
        packed, h5 = np.ascontiguousarray(packed), cache / "topk_full.h5"
    n = len(rows)
    if not h5.exists():
        t0 = time.time()
        tmp = h5.with_suffix(".tmp.h5")
        store = kestrelLib.FingerprintStore(str(tmp), mode="w", fpSize=1024)
        for i in range(0, n, 50_000):
            ids = [f"MOSES_{r}" for r in rows[i:i + 50_000].tolist()]
            store.append_fingerprints(list(zip(ids, data.bit_strings(packed[i:i + 50_000]), ["*"] * len(ids))))
        store.perform_clustering_write()
        store.close()
        tmp.rename(h5)
        print(f"built {h5.name}: {n:,} molecules in {time.time() - t0:.0f} s", flush=True)

    words = data.words(packed)
    pc = data.popcounts(packed).astype(np.uint32)
    bf = BruteForceLib()
    order = np.argsort(pc, kind="stable")
    sw, spc = np.ascontiguousarray(words[order]), np.ascontiguousarray(pc[order])
    bin_start = np.searchsorted(spc, np.arange(1024 + 2)).astype(np.int64)
    qidx = np.random.default_rng(11).choice(n, args.queries, replace=False)
    qpacked = np.array(packed[qidx])
    if args.perturb:
        qpacked ^= np.packbits(np.random.default_rng(12).random((len(qidx), 1024)) < args.perturb, axis=1)
    qtexts = data.bit_strings(qpacked)
    qwords, qpcs = data.words(qpacked), data.popcounts(qpacked).astype(np.uint32)
    row_of_id = {f"MOSES_{r}": i for i, r in enumerate(rows.tolist())}

    def brute(qi, t, lim):
        q = np.ascontiguousarray(qwords[qi][None, :])
        qpc = np.array([qpcs[qi]], dtype=np.uint32)
        ns = np.zeros(1, dtype=np.int64)
        if lim == UNLIMITED:
            idx, score, start = np.empty(n, np.int64), np.empty(n, np.float32), np.zeros(2, np.int64)
            bf.lib.bf_threshold(_p(sw), _p(spc), _p(bin_start), 1024, 16, _p(q), _p(qpc), 1, t, _p(idx),
                                _p(score), n, _p(start), _p(ns))
        else:
            idx, score, cnt = np.empty(lim, np.int64), np.empty(lim, np.float32), np.zeros(1, np.int64)
            bf.lib.bf_topk(_p(sw), _p(spc), _p(bin_start), 1024, 16, _p(q), _p(qpc), 1, t, lim, _p(idx),
                           _p(score), _p(cnt), _p(ns))
        return ns[0] / 1e6

    ref = {}

    def scores_of(qi):
        if qi not in ref:
            ref[qi] = bf.all_scores(words, pc, np.ascontiguousarray(qwords[qi]), int(qpcs[qi]))
        return ref[qi]

    def exact(qi, hits, t, lim):
        s = scores_of(qi)
        got = np.array([row_of_id[h[0]] for h in hits], dtype=np.int64)
        got_s = np.array([h[1] for h in hits], dtype=np.float32)
        if len(set(got.tolist())) != len(got) or not np.array_equal(s[got], got_s):
            return False
        if lim == UNLIMITED:
            return set(np.flatnonzero(s >= np.float32(t)).tolist()) == set(got.tolist())
        return np.array_equal(got_s, np.sort(s[s >= np.float32(t)])[::-1][:lim])

    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    level = kestrelLib.kernel_level() if hasattr(kestrelLib, "kernel_level") else "(none)"
    kind = f"set members with {args.perturb:.0%} of bits flipped" if args.perturb else "set members"
    print(f"{cpu}; kernel level {level}", flush=True)
    print(f"{n:,} molecules, {args.queries} queries ({kind}); ms per query (thread CPU), median / p95", flush=True)
    base_rss = rss_bytes()
    engines, figures, bad = {}, {}, 0
    for mode in args.modes.split(","):
        t0 = time.time()
        engines[mode] = kestrelLib.FPSearchEngineBase(str(h5), mode)
        rss = rss_bytes() - base_rss
        print(f"{mode} engine: loaded in {time.time() - t0:.1f} s, {rss / n:.0f} resident bytes per molecule",
              flush=True)
        base_rss += rss
    for name, t, lim in WORKLOADS:
        times = {m: [] for m in list(engines) + ["brute"]}
        for qi, text in enumerate(qtexts):
            times["brute"].append(brute(qi, t, lim))
            for mode, eng in engines.items():
                c0 = time.thread_time()
                hits = eng._search(text, t, lim)
                times[mode].append((time.thread_time() - c0) * 1000)
                if not exact(qi, hits, t, lim):
                    bad += 1
                    print(f"MISMATCH {mode} {name} query {qi}", flush=True)
        figures[name] = {m: (np.median(v), np.percentile(v, 95)) for m, v in times.items()}

    cols = list(engines) + ["brute"]
    print("\n| workload | " + " | ".join(cols) + " | " + " | ".join(f"brute / {m}" for m in engines) + " |")
    print("|---" * (1 + len(cols) + len(engines)) + "|")
    for name, f in figures.items():
        cells = [f"{f[c][0]:.3g} / {f[c][1]:.3g}" for c in cols]
        ratios = [f"x{f['brute'][0] / f[m][0]:.1f}" for m in engines]
        print(f"| {name} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")
    if args.batch:
        for mode, eng in engines.items():
            w0, c0 = time.perf_counter(), time.process_time()
            lists = eng._batch_search(qtexts, 0.7, 100)
            bw, bc = time.perf_counter() - w0, time.process_time() - c0
            w0, c0 = time.perf_counter(), time.process_time()
            loop = [eng._search(q, 0.7, 100) for q in qtexts]
            lw, lc = time.perf_counter() - w0, time.process_time() - c0
            same = all([s for _, s in a] == [s for _, s in b] for a, b in zip(lists, loop))
            print(f"batch {mode}, t=0.7, limit 100, {len(qtexts)} queries: {len(qtexts) / bw:.0f} queries/s wall "
                  f"({bc * 1000 / len(qtexts):.3g} ms CPU per query, all threads); loop of _search "
                  f"{len(qtexts) / lw:.0f} queries/s ({lc * 1000 / len(qtexts):.3g} ms); lists equal: {same}")
            bad += 0 if same else 1
    print(f"\nsearches differing from brute force: {bad}")
    for eng in engines.values():
        eng.close()
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
