"""Search benchmark: single-query latency and batch throughput of FPSearchEngineBase, memory and disk mode,
side by side with a brute-force popcount scan over the same records in the same process.

    KESTREL_BUILD_DIR=build/NAME python bench/bench_search.py [--molecules 1000000] [--queries 40]

The database (random-but-structured fingerprints: analog series around random cores) is built once and cached
under bench/.cache/. The brute-force scanner is a small C++ file compiled here with g++ -O3 -march=native and
loaded through ctypes; it scans every record with the same AND + popcount kernel (AVX-512 when the processor
has it) and the same float32 score formula. Every engine result is compared with the scan's result: the
script reports any difference and exits non-zero.
"""
import argparse
import ctypes
import os
import subprocess
import sys
import threading
import time

import h5py
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CACHE = os.path.join(HERE, ".cache")
build = os.environ.get("KESTREL_BUILD_DIR")
if build:
    sys.path.insert(0, os.path.abspath(os.path.join(ROOT, build) if not os.path.isabs(build) else build))
import kestrelLib  # noqa: E402

BITS = 1024
UNLIMITED = 2**31 - 1
THRESHOLDS = [0.5, 0.6, 0.7, 0.8, 0.9]
CLUSTER_THRESHOLD = 0.6

SCANNER = r"""
#include <cstdint>
#include <cstddef>
#include <immintrin.h>
typedef unsigned long long u64;
// Every record scored against the query; indices and scores of those >= t are written out.
extern "C" size_t scan(const u64* recs, size_t n, size_t stride, size_t off, size_t words, const u64* q,
                       u64 qpop, size_t pidx, const float* recip, float t, uint32_t* idx, float* out) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        const u64* r = recs + i * stride;
        u64 c = 0;
#if defined(__AVX512VPOPCNTDQ__)
        if (words == 16) {
            __m512i a = _mm512_popcnt_epi64(_mm512_and_si512(_mm512_loadu_si512(r + off), _mm512_loadu_si512(q)));
            __m512i b = _mm512_popcnt_epi64(_mm512_and_si512(_mm512_loadu_si512(r + off + 8), _mm512_loadu_si512(q + 8)));
            c = (u64)_mm512_reduce_add_epi64(_mm512_add_epi64(a, b));
        } else
#endif
            for (size_t w = 0; w < words; ++w) c += (u64)__builtin_popcountll(r[off + w] & q[w]);
        const u64 un = qpop + r[pidx] - c;
        float s = un == 0 ? 0.0f : (float)c / (float)un;  // the engine's rule: common / union, rounded once
        if (s >= t) { idx[k] = (uint32_t)i; out[k] = s; ++k; }
    }
    return k;
}
"""


def log(*a):
    print(*a, flush=True)


# ------------------------------------------------------------------------------------------------- data


def series_generator(seed, n_cores):
    """Analog series: a core of 20..200 bits plus a pool of 64 optional bits per core. A member keeps each
    core bit with probability 0.95 and takes each pool bit with probability 0.2, so series members are
    similar to each other while a cluster's OR stays close to core + pool."""
    rng = np.random.default_rng(seed)
    cores, pools = [], []
    for _ in range(n_cores):
        perm = rng.permutation(BITS)
        size = int(rng.integers(20, 201))
        cores.append(perm[:size])
        pools.append(perm[size:size + 64])
    return rng, cores, pools


def members(rng, cores, pools, which):
    out = np.zeros((len(which), BITS), dtype=np.uint8)
    for r, c in enumerate(which):
        core, pool = cores[c], pools[c]
        out[r, core[rng.random(len(core)) < 0.95]] = 1
        out[r, pool[rng.random(len(pool)) < 0.2]] = 1
    return out


def texts_of(bits):
    return [row.tobytes().decode() for row in (bits + ord("0")).astype(np.uint8)]


def build_database(path, n_mols):
    n_cores = max(1, n_mols // 100)
    rng, cores, pools = series_generator(1, n_cores)
    store = kestrelLib.FingerprintStore(path, mode="w", cluster_threshold=CLUSTER_THRESHOLD)
    chunk = 50000
    t0 = time.perf_counter()
    for start in range(0, n_mols, chunk):
        count = min(chunk, n_mols - start)
        bits = members(rng, cores, pools, rng.integers(0, n_cores, count))
        ids = [f"M{start + i}" for i in range(count)]
        store.append_fingerprints(list(zip(ids, texts_of(bits), ["C"] * count)))
    t1 = time.perf_counter()
    store.perform_clustering_write()
    t2 = time.perf_counter()
    store.close()
    log(f"built {n_mols} molecules: append {t1 - t0:.1f} s, clustering {t2 - t1:.1f} s")


def query_bits(n_mols, n_queries):
    """New members of the stored series (not in the database) and a few unrelated fingerprints."""
    n_cores = max(1, n_mols // 100)
    _, cores, pools = series_generator(1, n_cores)
    rng = np.random.default_rng(77)
    related = members(rng, cores, pools, rng.integers(0, n_cores, n_queries - n_queries // 5))
    unrelated = (rng.random((n_queries // 5, BITS)) < rng.uniform(0.03, 0.15, (n_queries // 5, 1))).astype(np.uint8)
    return np.vstack([related, unrelated])


# ------------------------------------------------------------------------------------------ brute force


class BruteForce:
    def __init__(self, path):
        src = os.path.join(CACHE, "scan.cpp")
        lib = os.path.join(CACHE, "scan.so")
        with open(src, "w") as f:
            f.write(SCANNER)
        subprocess.run(["g++", "-O3", "-march=native", "-shared", "-fPIC", src, "-o", lib], check=True)
        self.lib = ctypes.CDLL(lib)
        self.lib.scan.restype = ctypes.c_size_t
        with h5py.File(path, "r") as f:
            self.cfp = int(f.attrs["CFPSize"])
            self.off = int(f.attrs["molIdOffset"])
            self.words = int(f.attrs["fpSize"])
            parts = [f[f"popCountBins/{name}/cfpData"][...] for name in f["popCountBins"]]
        self.recs = np.ascontiguousarray(np.concatenate(parts))
        self.n = len(self.recs) // self.cfp
        self.recip = np.zeros(128 * self.words + 2, dtype=np.float32)
        self.recip[1:] = np.float32(1) / np.arange(1, 128 * self.words + 2, dtype=np.float32)
        self.idx = np.zeros(self.n, dtype=np.uint32)
        self.out = np.zeros(self.n, dtype=np.float32)
        p = ctypes.c_void_p
        self.args = (self.recs.ctypes.data_as(p), ctypes.c_size_t(self.n), ctypes.c_size_t(self.cfp),
                     ctypes.c_size_t(self.off), ctypes.c_size_t(self.words))
        self.tail = (ctypes.c_size_t(self.cfp - 1), self.recip.ctypes.data_as(p))

    def words_of(self, bits):
        packed = np.packbits(bits.astype(np.uint8)).view(">u8").astype(np.uint64)
        return packed, int(bits.sum())

    def search(self, qwords, qpop, threshold):
        """(record index array, score array) of every hit, unsorted."""
        p = ctypes.c_void_p
        k = self.lib.scan(*self.args, qwords.ctypes.data_as(p), ctypes.c_ulonglong(qpop), *self.tail,
                          ctypes.c_float(threshold), self.idx.ctypes.data_as(p), self.out.ctypes.data_as(p))
        return self.idx[:k].copy(), self.out[:k].copy()

    def ids(self, indices):
        if len(indices) == 0:
            return []
        id_words = np.ascontiguousarray(self.recs.reshape(self.n, self.cfp)[indices, : self.off])
        return [bytes(row).split(b"\0", 1)[0].decode() for row in id_words.view(np.uint8).reshape(len(indices), -1)]


# ---------------------------------------------------------------------------------------------- timing


def timed(fn, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def interleaved(calls, repeat):
    """Runs the calls in turn, `repeat` rounds, so that all of them meet the same machine load; returns
    {name: (best time, result)}."""
    best = {name: (float("inf"), None) for name in calls}
    for _ in range(repeat):
        for name, fn in calls.items():
            t0 = time.perf_counter()
            result = fn()
            elapsed = time.perf_counter() - t0
            if elapsed < best[name][0]:
                best[name] = (elapsed, result)
    return best


def per_query(queries, make_calls, repeat):
    """Sum over queries of each call's best time, and the results per call, in query order."""
    totals, results = {}, {}
    for q in queries:
        for name, (elapsed, result) in interleaved(make_calls(q), repeat).items():
            totals[name] = totals.get(name, 0.0) + elapsed
            results.setdefault(name, []).append(result)
    return totals, results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--molecules", type=int, default=1_000_000)
    ap.add_argument("--queries", type=int, default=40)
    ap.add_argument("--repeat", type=int, default=5, help="timing rounds; the best of each is kept")
    args = ap.parse_args()

    os.makedirs(CACHE, exist_ok=True)
    path = os.path.join(CACHE, f"bench_{args.molecules}_{CLUSTER_THRESHOLD}.h5")
    if not os.path.exists(path):
        build_database(path + ".tmp", args.molecules)
        os.replace(path + ".tmp", path)
    log(f"database {path} ({os.path.getsize(path) / 1e6:.0f} MB)")

    brute = BruteForce(path)
    qbits = query_bits(args.molecules, args.queries)
    qtexts = texts_of(qbits)
    qwords = [brute.words_of(b) for b in qbits]

    engines = {}
    for mode in ("memory", "disk"):
        t, engines[mode] = timed(lambda: kestrelLib.FPSearchEngineBase(path, mode))
        log(f"{mode} engine opened in {t:.2f} s")
    log(f"kernel: {'AVX-512 VPOPCNTDQ' if 'avx512_vpopcntdq' in open('/proc/cpuinfo').read() else 'scalar'}")

    mismatches = 0
    log("")
    log("single query, all hits >= t (limit unlimited); mean per query over %d queries" % len(qtexts))
    log(f"{'t':>5} {'hits/q':>8} {'brute ms':>9} {'memory ms':>10} {'x brute':>8} {'disk ms':>9} {'x brute':>8}")
    queries = list(zip(qtexts, qwords))
    for t in THRESHOLDS:
        times, res = per_query(queries, lambda q: {
            "brute": lambda: brute.search(q[1][0], q[1][1], t),
            "memory": lambda: engines["memory"]._search(q[0], t, UNLIMITED),
            "disk": lambda: engines["disk"]._search(q[0], t, UNLIMITED)}, args.repeat)
        for mode in engines:
            for (idx, scores), hits in zip(res["brute"], res[mode]):
                want = dict(zip(brute.ids(idx), scores.tolist()))
                if dict(hits) != want or len(hits) != len(want):
                    mismatches += 1
        n, tb = len(qtexts), times["brute"]
        hits = sum(len(i) for i, _ in res["brute"]) / n
        log(f"{t:5.2f} {hits:8.1f} {tb / n * 1e3:9.3f} {times['memory'] / n * 1e3:10.3f} {tb / times['memory']:8.1f}"
            f" {times['disk'] / n * 1e3:9.3f} {tb / times['disk']:8.1f}")

    log("")
    log("single query, best 10 (limit 10)")
    log(f"{'t':>5} {'brute ms':>9} {'memory ms':>10} {'x brute':>8} {'disk ms':>9} {'x brute':>8}")
    for t in THRESHOLDS:
        def brute_top(w, p):
            idx, scores = brute.search(w, p, t)
            return scores[np.argsort(-scores, kind="stable")[:10]]
        times, res = per_query(queries, lambda q: {
            "brute": lambda: brute_top(*q[1]),
            "memory": lambda: engines["memory"]._search(q[0], t, 10),
            "disk": lambda: engines["disk"]._search(q[0], t, 10)}, args.repeat)
        for mode in engines:
            for scores, hits in zip(res["brute"], res[mode]):
                if [s for _, s in hits] != scores.tolist():
                    mismatches += 1
        n, tb = len(qtexts), times["brute"]
        log(f"{t:5.2f} {tb / n * 1e3:9.3f} {times['memory'] / n * 1e3:10.3f} {tb / times['memory']:8.1f}"
            f" {times['disk'] / n * 1e3:9.3f} {tb / times['disk']:8.1f}")

    log("")
    log(f"batch of {len(qtexts)} queries, limit 10 (batch lists are not cut; queries per second)")
    log(f"{'t':>5} {'brute q/s':>10} {'memory q/s':>11} {'x brute':>8} {'disk q/s':>9} {'x brute':>8}")
    for t in THRESHOLDS:
        best = interleaved({
            "brute": lambda: [brute.search(w, p, t) for w, p in qwords],
            "memory": lambda: engines["memory"]._batch_search(qtexts, t, 10),
            "disk": lambda: engines["disk"]._batch_search(qtexts, t, 10)}, args.repeat)
        expected = best["brute"][1]
        for mode in engines:
            for (idx, scores), hits in zip(expected, best[mode][1]):
                want = dict(zip(brute.ids(idx), scores.tolist()))
                top = sorted(scores.tolist(), reverse=True)[:10]
                if any(want.get(i) != s for i, s in hits) or [s for _, s in hits[:10]] != top:
                    mismatches += 1
        n, tb, tm, td = len(qtexts), best["brute"][0], best["memory"][0], best["disk"][0]
        log(f"{t:5.2f} {n / tb:10.0f} {n / tm:11.0f} {tb / tm:8.1f} {n / td:9.0f} {tb / td:8.1f}")

    log("")
    log("threads: single queries at t = 0.8, limit 10, on one engine (the interpreter lock is released)")
    log(f"{'mode':>7} {'1 thread q/s':>13} {'2 threads q/s':>14} {'ratio':>6}")
    for mode, e in engines.items():
        alone = [e._search(q, 0.8, 10) for q in qtexts]
        rates = []
        for n_threads in (1, 2):
            wrong = []

            def work(k):
                for i in range(k, len(qtexts) * 4, n_threads):
                    if e._search(qtexts[i % len(qtexts)], 0.8, 10) != alone[i % len(qtexts)]:
                        wrong.append(i)

            def run():
                threads = [threading.Thread(target=work, args=(k,)) for k in range(n_threads)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()

            elapsed, _ = timed(run, args.repeat)
            rates.append(len(qtexts) * 4 / elapsed)
            mismatches += len(wrong)
        log(f"{mode:>7} {rates[0]:13.0f} {rates[1]:14.0f} {rates[1] / rates[0]:6.2f}")

    for e in engines.values():
        e.close()
    log("")
    log(f"results differing from the brute-force scan: {mismatches}")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
