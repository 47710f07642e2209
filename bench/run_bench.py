#!/usr/bin/env python3
"""kestrelLib on real molecules, side by side with FPSim2, RDKit and a brute-force C++ scan, with every search
of kestrelLib checked against a brute-force scan that uses the same single-precision score formula.

    python bench/run_bench.py --quick            # 100,000 MOSES molecules, a few minutes (CI runs this)
    python bench/run_bench.py                    # the whole MOSES set (1,936,962 molecules)
    python bench/run_bench.py --bits 2048        # 2048-bit Morgan fingerprints

Prints one table and writes it to bench/results/<size>_<bits>.md with a plot (<size>_<bits>.png: ms per query
against threshold, one line per engine, log scale) and the raw figures (<size>_<bits>.json). Exits non-zero when
any kestrelLib search differs from the brute-force scan, or when a kestrelLib workload fails.

Each engine runs in its own worker process (this script with --worker), one after another, so that its peak
resident memory is its own and no two engines compete for the cores. kestrelLib is imported from
$KESTREL_BUILD_DIR when set (a development build tree), else from the environment.
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import pickle
import platform
import subprocess
import sys
import threading
import time
import traceback
from pathlib import Path

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
sys.path.insert(0, str(BENCH_DIR))

THRESHOLDS = [0.5, 0.6, 0.7, 0.8, 0.9]
TOPK = [10, 1000]
N_QUERIES = 200
N_BATCH = 1000
BATCH_T, BATCH_LIMIT = 0.7, 100
THREAD_T = 0.7
QUERY_SEED, BATCH_SEED = 11, 12


# ---------------------------------------------------------------- setup

def ensure_peers() -> None:
    """Installs the pinned benchmark packages into this interpreter when one is missing (CI starts bare)."""
    missing = []
    for mod in ("rdkit", "FPSim2", "tables", "matplotlib", "psutil"):
        try:
            __import__(mod)
        except ImportError:
            missing.append(mod)
    if missing:
        print(f"[setup] installing bench/requirements-bench.txt (missing: {', '.join(missing)})", flush=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "-r",
                        str(BENCH_DIR / "requirements-bench.txt")], check=True)


def kestrel_env() -> dict:
    env = dict(os.environ)
    build = os.environ.get("KESTREL_BUILD_DIR")
    if build:
        env["PYTHONPATH"] = os.pathsep.join([str(Path(build).resolve())] + env.get("PYTHONPATH", "").split(os.pathsep))
    return env


def rss_now() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss() -> int:
    """High-water mark of this process's resident memory (VmHWM: unlike ru_maxrss, it does not carry over the
    parent's peak across fork and exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


# ---------------------------------------------------------------- workers

def worker_build_kestrel(wd: Path, plan: dict) -> dict:
    import data
    import kestrelLib

    fs = data.load(plan["bits"], plan["size"])
    path = wd / "kestrel.h5"
    if path.exists():
        path.unlink()
    fp_params = json.dumps({"type": "Morgan", "radius": data.MORGAN_RADIUS, "fpSize": plan["bits"]})
    store = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=plan["bits"], fp_params=fp_params,
                                        info=fs.source)
    ids = fs.ids()
    append_s = prep_s = append_wall = 0.0
    chunk = 50_000
    for i in range(0, len(fs), chunk):
        t0 = time.process_time()
        triples = list(zip(ids[i:i + chunk], data.bit_strings(fs.packed[i:i + chunk]), fs.smiles[i:i + chunk]))
        t1, w1 = time.process_time(), time.perf_counter()
        store.append_fingerprints(triples)
        append_s += time.process_time() - t1
        append_wall += time.perf_counter() - w1
        prep_s += t1 - t0
    t0, w0 = time.process_time(), time.perf_counter()
    store.perform_clustering_write()
    cluster_s, cluster_wall = time.process_time() - t0, time.perf_counter() - w0
    num = store.num_mols
    store.close()
    if num != len(fs):
        raise RuntimeError(f"store holds {num} molecules after appending {len(fs)}")
    return {"append_s": append_s, "cluster_s": cluster_s, "string_prep_s": prep_s, "n": len(fs),
            "append_wall_s": append_wall, "cluster_wall_s": cluster_wall,
            "file_bytes": path.stat().st_size, "peak_rss": peak_rss()}


def worker_build_fpsim2(wd: Path, plan: dict) -> dict:
    import data
    import engines

    words = np.load(wd / "words.npy")
    pc = np.load(wd / "pc.npy")
    rows = np.load(wd / "rows.npy")
    path = wd / "fpsim2.h5"
    t0, w0 = time.process_time(), time.perf_counter()
    engines.build_fpsim2(path, words, pc, rows, plan["bits"], data.MORGAN_RADIUS)
    return {"build_s": time.process_time() - t0, "build_wall_s": time.perf_counter() - w0, "n": len(words),
            "file_bytes": path.stat().st_size}


def _run_queries(eng, qs, threshold, limit, budget_s, times_inside):
    """Runs single searches; returns (elapsed seconds per query, [(q, rows, scores)]). A peer stops early once
    `budget_s` is spent (at least 5 queries); budget None runs them all. Each query is timed in thread CPU
    time (the machine is shared with other work) and in wall time."""
    times, walls, hits = [], [], []
    start = time.perf_counter()
    for n, q in enumerate(qs):
        t0, c0 = time.perf_counter(), time.thread_time()
        raw = eng.search(q, threshold, limit)
        cpu, el = time.thread_time() - c0, time.perf_counter() - t0
        times.append(eng.elapsed_of_last() if times_inside else cpu)
        walls.append(el)
        hits.append((int(q), *eng.convert(raw)))
        if budget_s is not None and n >= 4 and time.perf_counter() - start > budget_s:
            break
    return _stats(times, walls), hits


def _stats(times, walls):
    """Figures of one workload: thread CPU time per query (the table's), and wall time for reference."""
    a = np.asarray(times) * 1000.0
    w = np.asarray(walls) * 1000.0
    return {"n": len(a), "median_ms": float(np.median(a)), "p95_ms": float(np.percentile(a, 95)),
            "mean_ms": float(a.mean()), "wall_median_ms": float(np.median(w)),
            "wall_p95_ms": float(np.percentile(w, 95)), "seconds": float(a.sum() / 1000.0),
            "wall_seconds": float(w.sum() / 1000.0)}


def worker_search(kind: str, wd: Path, plan: dict) -> dict:
    import engines

    queries = np.load(wd / "queries.npy")
    tq = np.load(wd / "threshold_queries.npy")
    bq = np.load(wd / "batch_queries.npy")
    n_mols = plan["n"]
    ours = kind.startswith("kestrel")
    budget = plan["own_budget_s"] if ours else plan["peer_budget_s"]
    res = {"engine": kind, "workloads": {}}
    hits = {}

    rss0 = rss_now()
    t0 = time.perf_counter()
    eng = engines.make_engine(kind, wd, queries, plan["bits"])
    res["load_s"] = time.perf_counter() - t0
    inside = getattr(eng, "times_inside", False)
    if ours:
        res["num_mols"] = int(eng.engine.num_mols)
    # A few searches before the memory reading, so that lazily built state is counted.
    _, warm = _run_queries(eng, tq[:10], THREAD_T, None, None, inside)
    hits[("warmup", THREAD_T, None)] = warm
    peak = peak_rss()
    res["rss_after_load"] = rss_now()
    res["rss_before_load"] = rss0
    res["peak_rss"] = peak
    res["bytes_per_mol"] = (peak - rss0) / n_mols

    for t in plan["thresholds"]:
        st, h = _run_queries(eng, tq, t, None, budget, inside)
        st["mean_hits"] = float(np.mean([len(r) for _, r, _ in h]))
        res["workloads"][f"threshold {t}"] = st
        hits[("threshold", t, None)] = h
        print(f"[{kind}] threshold {t}: {st['median_ms']:.3f} ms median over {st['n']}", flush=True)
    for k in plan["topk"]:
        st, h = _run_queries(eng, tq, 0.0, k, budget, inside)
        res["workloads"][f"top-{k}"] = st
        hits[("topk", 0.0, k)] = h
        print(f"[{kind}] top-{k}: {st['median_ms']:.3f} ms median over {st['n']}", flush=True)

    # Batch: kestrelLib answers the whole list in one _batch_search call; the peers have no batch call and
    # run their top-k search once per query (limited by the time budget).
    if ours:
        t0, c0 = time.perf_counter(), time.thread_time()
        out = eng.batch(list(bq), BATCH_T, BATCH_LIMIT)
        cpu, el = time.thread_time() - c0, time.perf_counter() - t0
        res["workloads"]["batch"] = {"n": len(bq), "qps": len(bq) / cpu, "seconds": cpu, "wall_qps": len(bq) / el}
        hits[("batch", BATCH_T, BATCH_LIMIT)] = [(int(q), *eng.convert(raw)) for q, raw in zip(bq, out)]
    else:
        st, h = _run_queries(eng, bq, BATCH_T, BATCH_LIMIT, budget, inside)
        res["workloads"]["batch"] = {"n": st["n"], "qps": st["n"] / st["seconds"], "seconds": st["seconds"],
                                     "wall_qps": st["n"] / st["wall_seconds"]}
        hits[("batch-as-topk", BATCH_T, BATCH_LIMIT)] = h
    print(f"[{kind}] batch: {res['workloads']['batch']['qps']:.1f} queries/s", flush=True)

    # Two Python threads on the one engine, each taking half of the threshold queries at 0.7. FPSim2's on-disk
    # engine reads through PyTables, which is not thread-safe (two threads crash the process): not run.
    if kind == "fpsim2-disk":
        with open(wd / f"hits_{kind}.pkl", "wb") as f:
            pickle.dump(hits, f, protocol=pickle.HIGHEST_PROTOCOL)
        res["workloads"]["threads"] = {"skipped": "PyTables is not thread-safe"}
        return res
    qs = tq[: res["workloads"][f"threshold {THREAD_T}"]["n"]]
    t0 = time.perf_counter()
    for q in qs:
        eng.search(q, THREAD_T, None)
    single_s = time.perf_counter() - t0
    parts = [qs[0::2], qs[1::2]]
    outs: list = [None, None]
    errors: list = []

    def run(i):
        try:
            outs[i] = [(int(q), eng.search(q, THREAD_T, None)) for q in parts[i]]
        except Exception as e:  # reported, and fails the run for kestrelLib
            errors.append(repr(e))

    ths = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    t0 = time.perf_counter()
    for th in ths:
        th.start()
    for th in ths:
        th.join()
    two_s = time.perf_counter() - t0
    if errors:
        raise RuntimeError("thread search failed: " + "; ".join(errors))
    hits[("threads", THREAD_T, None)] = [(q, *eng.convert(raw)) for q, raw in outs[0] + outs[1]]
    res["workloads"]["threads"] = {"n": len(qs), "qps_1": len(qs) / single_s, "qps_2": len(qs) / two_s}
    print(f"[{kind}] 2 threads: {len(qs) / two_s:.1f} q/s vs {len(qs) / single_s:.1f} q/s on one", flush=True)

    with open(wd / f"hits_{kind}.pkl", "wb") as f:
        pickle.dump(hits, f, protocol=pickle.HIGHEST_PROTOCOL)
    return res


def worker_main(args) -> int:
    wd = Path(args.workdir)
    plan = json.loads((wd / "plan.json").read_text())
    out = wd / f"res_{args.worker}.json"
    try:
        if args.worker == "build-kestrel":
            res = worker_build_kestrel(wd, plan)
        elif args.worker == "build-fpsim2":
            res = worker_build_fpsim2(wd, plan)
        else:
            res = worker_search(args.worker, wd, plan)
        res["ok"] = True
    except Exception as e:
        traceback.print_exc()
        res = {"ok": False, "error": f"{type(e).__name__}: {e}"}
    out.write_text(json.dumps(res, indent=1))
    return 0


# ---------------------------------------------------------------- exactness

def check_hits(ref: np.ndarray, rows_all: np.ndarray, rows: np.ndarray, scores: np.ndarray, threshold: float,
               limit: int | None, cut: bool, tol: float = 0.0) -> list[str]:
    """Problems with one search's hits against the brute-force scores `ref` of the same query (ref[i] is the
    score of molecule rows_all[i]; rows_all ascending). tol = 0 demands bit-identical float32 scores and the
    exact hit set; a peer computing its scores another way is held to |difference| <= tol, and molecules whose
    reference score lies within tol of the threshold may go either way.
    limit None: the hits are all molecules scoring >= threshold. Else the hits' top min(limit, n) scores
    equal the reference's; cut says the list must also stop at the limit (single search) rather than only
    reach it (a batch list may hold more)."""
    t = np.float32(threshold)
    problems = []
    rows = np.asarray(rows, dtype=np.int64)
    scores = np.asarray(scores, dtype=np.float32)
    pos = np.searchsorted(rows_all, rows)
    known = (pos < len(rows_all)) & (rows_all[np.minimum(pos, len(rows_all) - 1)] == rows)
    if not known.all():
        return [f"unknown molecule rows {rows[~known][:5].tolist()}"]
    if len(np.unique(pos)) != len(pos):
        problems.append(f"{len(pos) - len(np.unique(pos))} molecules returned twice")
    want = ref[pos]
    bad = np.abs(scores - want) > tol if tol else scores != want
    if bad.any():
        i = int(np.nonzero(bad)[0][0])
        problems.append(f"{int(bad.sum())} wrong scores, e.g. MOSES_{rows[i]}: {scores[i]!r} != {want[i]!r}")
    if (scores < t - tol).any():
        problems.append(f"{int((scores < t - tol).sum())} hits below the threshold")
    if len(scores) > 1 and (np.diff(scores) > tol).any():
        problems.append("hits not sorted best first")
    expected = np.nonzero(ref >= t + tol)[0]  # must be returned (without a limit)
    allowed = ref >= t - tol
    if limit is None:
        missing = np.setdiff1d(expected, pos)
        if len(missing):
            problems.append(f"{len(missing)} of {len(expected)} hits missing, e.g. MOSES_{rows_all[missing[0]]} "
                            f"(score {ref[missing[0]]!r})")
        extra = pos[~allowed[pos]]
        if len(extra):
            problems.append(f"{len(extra)} molecules returned that do not reach the threshold")
    else:
        n_exp = int(np.count_nonzero(ref >= t))
        m = min(limit, n_exp)
        if cut and len(rows) > limit:
            problems.append(f"{len(rows)} hits for limit {limit}")
        if len(rows) < (m if not tol else min(limit, len(expected))):
            problems.append(f"{len(rows)} hits, expected at least {m}")
        else:
            top_ref = np.sort(ref[ref >= t])[::-1][:m]
            top_got = np.sort(scores)[::-1][:m]
            if len(top_got) == len(top_ref):
                diff = np.abs(top_got - top_ref) > tol if tol else top_got != top_ref
                if diff.any():
                    i = int(np.nonzero(diff)[0][0])
                    problems.append(f"top-{m} scores differ at rank {i}: {top_got[i]!r} vs {top_ref[i]!r}")
    return problems


def numpy_scores(words: np.ndarray, pc: np.ndarray, q: np.ndarray, bits: int) -> np.ndarray:
    """An independent reference for the C++ one: the same formula, with numpy byte popcounts."""
    import engines
    import data

    common = data.popcounts(np.bitwise_and(words, q).view(np.uint8)).astype(np.int64)
    qpc = int(data.popcounts(q.view(np.uint8).reshape(1, -1))[0])
    union = (qpc + pc.astype(np.int64) - common).astype(np.float32)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(union == 0, np.float32(0), common.astype(np.float32) / union).astype(np.float32)


def check_all(wd: Path, engines_run: list[str], bits: int) -> dict:
    import engines

    words = np.load(wd / "words.npy")
    pc = np.load(wd / "pc.npy")
    rows_all = np.load(wd / "rows.npy")
    queries = np.load(wd / "queries.npy")
    qpc = [int(np.unpackbits(q.view(np.uint8)).sum()) for q in queries]
    bf = engines.BruteForceLib()
    recip = engines.recip_table(bits)

    # The C++ reference against numpy on a few queries first: a fault in it would hide faults everywhere.
    for q in range(3):
        a = bf.all_scores(words, pc, queries[q], qpc[q], recip)
        b = numpy_scores(words, pc, queries[q], bits)
        if not np.array_equal(a, b):
            raise RuntimeError("the C++ brute-force reference disagrees with numpy")

    per_query: dict[int, list] = {}
    for kind in engines_run:
        path = wd / f"hits_{kind}.pkl"
        if not path.exists():
            continue
        with open(path, "rb") as f:
            hits = pickle.load(f)
        for (workload, t, limit), lst in hits.items():
            for q, r, s in lst:
                per_query.setdefault(q, []).append((kind, workload, t, limit, r, s))
    report = {k: {"searches": 0, "mismatches": 0, "examples": []} for k in engines_run}
    for q in sorted(per_query):
        ref = bf.all_scores(words, pc, queries[q], qpc[q], recip)
        for kind, workload, t, limit, r, s in per_query[q]:
            ours = kind.startswith("kestrel")
            tol = 0.0 if ours else 1e-6
            cut = workload != "batch"
            probs = check_hits(ref, rows_all, r, s, t, limit, cut, tol)
            rep = report[kind]
            rep["searches"] += 1
            if probs:
                rep["mismatches"] += 1
                if len(rep["examples"]) < 5:
                    rep["examples"].append(f"query {q} {workload} t={t} limit={limit}: " + "; ".join(probs))
    return report


# ---------------------------------------------------------------- report

def fmt_int(x):
    return f"{x:,.0f}"


def fmt_ms(x):
    return f"{x:.3g}" if x < 100 else f"{x:,.0f}"


def make_table(meta, builds, results, exact, engines_run) -> str:
    import engines

    base = "kestrel-memory"
    cols = [e for e in engines_run]
    head = "| workload | " + " | ".join(engines.LABELS[e] for e in cols) + " |"
    sep = "|---|" + "---|" * len(cols)
    lines = [head, sep]

    def ok(e):
        return results.get(e, {}).get("ok")

    def row(name, cells):
        lines.append(f"| {name} | " + " | ".join(cells) + " |")

    n = meta["n"]
    kb, fb = builds.get("build-kestrel", {}), builds.get("build-fpsim2", {})
    cells = []
    for e in cols:
        if e == "kestrel-memory" and kb.get("ok"):
            tot = kb["append_s"] + kb["cluster_s"]
            cells.append(f"{fmt_int(n / tot)} (append {fmt_int(n / kb['append_s'])}, clustering "
                         f"{fmt_int(n / kb['cluster_s'])})")
        elif e == "fpsim2-memory" and fb.get("ok"):
            cells.append(f"{fmt_int(n / fb['build_s'])} (x{(n / (kb['append_s'] + kb['cluster_s'])) / (n / fb['build_s']):.2f})"
                         if kb.get("ok") else fmt_int(n / fb["build_s"]))
        elif e == "rdkit":
            cells.append(f"fingerprints: {fmt_int(meta['rdkit_rate'])}/s on 1 core")
        else:
            cells.append("")
    row("build: molecules/s (append + clustering)", cells)
    cells = []
    for e in cols:
        if e == "kestrel-memory" and kb.get("ok"):
            cells.append(fmt_int(kb["file_bytes"] / n))
        elif e == "fpsim2-memory" and fb.get("ok"):
            cells.append(fmt_int(fb["file_bytes"] / n))
        else:
            cells.append("")
    row("build: file bytes per molecule", cells)

    def base_of(e):
        return "kestrel-disk" if e == "fpsim2-disk" else base

    def timing_row(name, key):
        cells = []
        for e in cols:
            b = results.get(base_of(e), {}).get("workloads", {}).get(key) if ok(base_of(e)) else None
            w = results.get(e, {}).get("workloads", {}).get(key) if ok(e) else None
            if not w:
                cells.append("failed" if e in results and not ok(e) else "")
                continue
            c = f"{fmt_ms(w['median_ms'])} / {fmt_ms(w['p95_ms'])}"
            if not e.startswith("kestrel") and b:
                c += f" (x{w['median_ms'] / b['median_ms']:.2f})"
            if w["n"] != N_QUERIES:
                c += f" [{w['n']} q]"
            cells.append(c)
        row(name, cells)

    for t in meta["thresholds"]:
        w = results.get(base, {}).get("workloads", {}).get(f"threshold {t}") if ok(base) else None
        hits = f" ({w['mean_hits']:,.0f} hits/query)" if w else ""
        timing_row(f"threshold {t}{hits}: ms median / p95", f"threshold {t}")
    for k in meta["topk"]:
        timing_row(f"top-{k} (threshold 0): ms median / p95", f"top-{k}")

    cells = []
    for e in cols:
        b = results[base_of(e)]["workloads"]["batch"]["qps"] if ok(base_of(e)) else None
        w = results.get(e, {}).get("workloads", {}).get("batch") if ok(e) else None
        if not w:
            cells.append("")
            continue
        c = fmt_int(w["qps"]) if w["qps"] >= 100 else f"{w['qps']:.3g}"
        if not e.startswith("kestrel") and b:
            c += f" (x{b / w['qps']:.2f})"
        if w["n"] != N_BATCH:
            c += f" [{w['n']} q]"
        cells.append(c)
    row(f"batch {N_BATCH:,} queries, t={BATCH_T}, limit {BATCH_LIMIT}: queries/s", cells)

    cells = []
    for e in cols:
        w = results.get(e, {}).get("workloads", {}).get("threads") if ok(e) else None
        if w and "skipped" in w:
            cells.append("not thread-safe")
        else:
            cells.append(f"{w['qps_2']:.4g} (x{w['qps_2'] / w['qps_1']:.2f} of 1 thread)" if w else "")
    row(f"2 Python threads, t={THREAD_T}: queries/s", cells)

    cells = []
    for e in cols:
        if not ok(e):
            cells.append("")
            continue
        bm = results[base_of(e)]["bytes_per_mol"] if ok(base_of(e)) else None
        v = results[e]["bytes_per_mol"]
        c = fmt_int(v)
        if not e.startswith("kestrel") and bm:
            c += f" (x{v / bm:.2f})"
        cells.append(c)
    row("peak RSS bytes per molecule (after load + 10 searches)", cells)

    cells = []
    for e in cols:
        r = exact.get(e)
        if not r or not r["searches"]:
            cells.append("")
        elif e.startswith("kestrel"):
            cells.append(f"{r['searches'] - r['mismatches']:,}/{r['searches']:,} exact")
        else:
            cells.append(f"{r['searches'] - r['mismatches']:,}/{r['searches']:,} agree (±1e-6)")
    row("searches equal to brute force", cells)
    return "\n".join(lines)


def make_plot(path: Path, meta, results, engines_run) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import engines

    fig, ax = plt.subplots(figsize=(7, 4.5))
    for e in engines_run:
        r = results.get(e, {})
        if not r.get("ok"):
            continue
        ys = [r["workloads"][f"threshold {t}"]["median_ms"] for t in meta["thresholds"]]
        ax.plot(meta["thresholds"], ys, marker="o", label=engines.LABELS[e])
    ax.set_yscale("log")
    ax.set_xlabel("Tanimoto threshold")
    ax.set_ylabel("ms per query (median thread CPU time)")
    ax.set_title(f"{meta['n']:,} MOSES molecules, Morgan r2 {meta['bits']} bits, one thread")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ---------------------------------------------------------------- driver

def run_worker(kind: str, wd: Path, timeout: float) -> dict:
    print(f"[bench] {kind} ...", flush=True)
    t0 = time.perf_counter()
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", kind, "--workdir", str(wd)]
    out = wd / f"res_{kind}.json"
    if out.exists():
        out.unlink()
    try:
        p = subprocess.run(cmd, env=kestrel_env(), timeout=timeout)
        code = p.returncode
    except subprocess.TimeoutExpired:
        code = "timeout"
    if out.exists():
        res = json.loads(out.read_text())
    else:
        res = {"ok": False, "error": f"worker ended with {code} and no result"}
    if not res.get("ok"):
        print(f"[bench] {kind} FAILED: {res.get('error')}", flush=True)
    print(f"[bench] {kind} done in {time.perf_counter() - t0:.0f} s", flush=True)
    return res


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="100,000 molecules instead of the whole set")
    ap.add_argument("--size", type=int, default=None, help="number of molecules (default: all, or 100,000 "
                    "with --quick)")
    ap.add_argument("--bits", type=int, default=1024, choices=[1024, 2048])
    ap.add_argument("--engines", default=",".join(["kestrel-memory", "kestrel-disk", "fpsim2-memory",
                                                   "fpsim2-disk", "rdkit", "bruteforce"]),
                    help="comma-separated subset of the engines")
    ap.add_argument("--peer-budget", type=float, default=None,
                    help="seconds a peer may spend per workload before it stops (at least 5 queries); "
                         "default 5 (quick) or 30 (full)")
    ap.add_argument("--own-budget", type=float, default=None,
                    help="the same for kestrelLib's engines (at least 5 queries); default: none (every query runs) "
                         "with --quick or --size, 240 s for the whole set, where a disk-mode top-k can take seconds")
    ap.add_argument("--tag", default="", help="suffix for the result files (default: none)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--workdir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker_main(args)

    import data
    import engines

    ensure_peers()
    size = args.size if args.size else (data.QUICK_SIZE if args.quick else None)
    engines_run = [e for e in args.engines.split(",") if e]
    for e in engines_run:
        if e not in engines.ENGINES:
            ap.error(f"unknown engine {e!r}; choose from {', '.join(engines.ENGINES)}")
    budget = args.peer_budget if args.peer_budget is not None else (5.0 if size is not None else 30.0)
    own_budget = args.own_budget if args.own_budget is not None else (None if size is not None else 240.0)
    started = time.perf_counter()

    commit = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%h %cd", "--date=format:%H:%M"],
                            capture_output=True, text=True).stdout.strip() or "?"
    dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--", "src"], capture_output=True,
                           text=True).stdout.strip()
    module = subprocess.run([sys.executable, "-c", "import kestrelLib; print(kestrelLib.__file__)"],
                            env=kestrel_env(), capture_output=True, text=True).stdout.strip() or "not importable"
    fs = data.load(args.bits, size)
    tag = f"{'all' if size is None else size}_{args.bits}"
    wd = BENCH_DIR / "data" / tag
    wd.mkdir(parents=True, exist_ok=True)
    words = fs.words()
    pc = fs.popcounts()
    np.save(wd / "words.npy", words)
    np.save(wd / "pc.npy", pc)
    np.save(wd / "rows.npy", fs.rows)
    rng_t = np.random.default_rng(QUERY_SEED)
    rng_b = np.random.default_rng(BATCH_SEED)
    tpos = rng_t.choice(len(fs), size=N_QUERIES, replace=False)
    bpos = rng_b.choice(len(fs), size=N_BATCH, replace=False)
    np.save(wd / "queries.npy", np.ascontiguousarray(words[np.concatenate([tpos, bpos])]))
    np.save(wd / "threshold_queries.npy", np.arange(N_QUERIES))
    np.save(wd / "batch_queries.npy", np.arange(N_QUERIES, N_QUERIES + N_BATCH))
    rdkit_rate = data.rdkit_rate(fs.smiles, args.bits)
    plan = {"bits": args.bits, "size": size, "n": len(fs), "thresholds": THRESHOLDS, "topk": TOPK,
            "peer_budget_s": budget, "own_budget_s": own_budget}
    (wd / "plan.json").write_text(json.dumps(plan))
    engines.build_bruteforce()
    del words

    timeout = 600 if size is not None and size <= 200_000 else 4 * 3600
    builds = {}
    if any(e.startswith("kestrel") for e in engines_run):
        builds["build-kestrel"] = run_worker("build-kestrel", wd, timeout)
    if any(e.startswith("fpsim2") for e in engines_run):
        builds["build-fpsim2"] = run_worker("build-fpsim2", wd, timeout)
    results = {}
    for e in engines_run:
        if e.startswith("kestrel") and not builds["build-kestrel"].get("ok"):
            results[e] = {"ok": False, "error": "no database (build failed)"}
            continue
        if e.startswith("fpsim2") and not builds["build-fpsim2"].get("ok"):
            results[e] = {"ok": False, "error": "no database (build failed)"}
            continue
        results[e] = run_worker(e, wd, timeout)

    print("[bench] checking every search against the brute-force scan ...", flush=True)
    exact = check_all(wd, [e for e in engines_run if results[e].get("ok")], args.bits)

    failed = []
    for e in engines_run:
        if e.startswith("kestrel"):
            r = results[e]
            if not r.get("ok"):
                failed.append(f"{e}: {r.get('error')}")
            elif r.get("num_mols") != len(fs):
                failed.append(f"{e}: num_mols {r.get('num_mols')} != {len(fs)}")
            if exact.get(e, {}).get("mismatches"):
                failed.append(f"{e}: {exact[e]['mismatches']} searches differ from brute force")
    for k, b in builds.items():
        if k == "build-kestrel" and not b.get("ok"):
            failed.append(f"{k}: {b.get('error')}")

    meta = {"n": len(fs), "bits": args.bits, "thresholds": THRESHOLDS, "topk": TOPK, "source": fs.source,
            "rdkit_rate": rdkit_rate, "fp_seconds": fs.fp_seconds, "fp_processes": fs.fp_processes}
    table = make_table(meta, builds, results, exact, engines_run)
    kb = builds.get("build-kestrel", {})
    header = [
        f"# kestrelLib benchmark: {len(fs):,} molecules, {args.bits}-bit Morgan fingerprints",
        "",
        f"- Data: {fs.source}. IDs \"MOSES_<row>\".",
        f"- RDKit (SMILES parsing + Morgan fingerprint): {fs.fp_count:,} fingerprints took {fs.fp_seconds:.0f} s "
        f"wall on {fs.fp_processes} processes when the cache was made ({fs.fp_count / fs.fp_seconds:,.0f}/s, "
        f"on the shared machine); this run measured {rdkit_rate:,.0f}/s of CPU time on one core, so "
        f"{len(fs) / rdkit_rate:,.0f} CPU-seconds for this set.",
        f"- Queries: {N_QUERIES} molecules of the set (seed {QUERY_SEED}) for threshold and top-k searches; "
        f"{N_BATCH} (seed {BATCH_SEED}) for the batch. Limit 2^31-1 for threshold searches.",
        f"- Machine: {platform.processor() or platform.machine()}, {os.cpu_count()} cores shared with other work "
        f"(load average at the end {os.getloadavg()[0]:.1f}); finished "
        f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC.",
        f"- kestrelLib: {module}, source tree at the start of the run: commit {commit}"
        + (" with uncommitted changes under src/" if dirty else "") + ".",
        "- Cells: ms per query median / p95; (xR) after a peer = the peer's figure divided by kestrelLib's "
        "(memory engine; for FPSim2 disk, kestrelLib's disk engine): for time and memory, R > 1 means kestrelLib "
        "is faster / smaller; for queries/s, kestrelLib's divided by the peer's, R > 1 again meaning kestrelLib "
        "is faster. [n q] = the peer ran only n queries within its time budget "
        f"({budget:.0f} s per workload); "
        + ("kestrelLib runs all of them." if own_budget is None else
           f"kestrelLib's budget is {own_budget:.0f} s per workload."),
        "- Times are thread CPU time per query (the machine is shared, so wall time counts other processes' "
        "turns on the core; wall-clock medians are in the .json). Threads row: wall time.",
        "- kestrelLib, FPSim2 and RDKit are timed around the Python call, building the Python result included; "
        "the brute-force scan is timed by its own clock inside C++ (scan and sort, no Python objects), so it "
        "is a floor, and the hits per query say how much result building the others carry.",
        "- Batch: kestrelLib answers all queries in one `_batch_search` call; the peers have no batch call and "
        "run their top-k search per query.",
    ]
    if kb.get("ok"):
        header.append(f"- kestrelLib build (CPU time of the process): append {kb['append_s']:.1f} s, clustering "
                      f"{kb['cluster_s']:.1f} s (wall {kb['append_wall_s']:.1f} s and {kb['cluster_wall_s']:.1f} s) "
                      f"(bit-string preparation in Python, {kb['string_prep_s']:.1f} s, not counted); "
                      f"file {kb['file_bytes'] / 1e6:.1f} MB.")
    fb = builds.get("build-fpsim2", {})
    if fb.get("ok"):
        header.append(f"- FPSim2 build from the same bits (its PyTables file and popcount sort): "
                      f"{fb['build_s']:.1f} CPU-seconds ({fb['build_wall_s']:.1f} s wall), file "
                      f"{fb['file_bytes'] / 1e6:.1f} MB.")
    for e in engines_run:
        r = results[e]
        if r.get("ok"):
            header.append(f"- {engines.LABELS[e]}: loaded in {r['load_s']:.2f} s; peak RSS "
                          f"{r['peak_rss'] / 1e6:.0f} MB, {r['rss_after_load'] / 1e6:.0f} MB after loading and 10 "
                          f"searches (before loading {r['rss_before_load'] / 1e6:.0f} MB).")
        else:
            header.append(f"- {engines.LABELS[e]}: FAILED: {r.get('error')}")
    for e, r in exact.items():
        for ex in r["examples"]:
            header.append(f"- mismatch, {engines.LABELS[e]}: {ex}")
    text = "\n".join(header) + "\n\n" + table + "\n\n![ms per query](" + f"{'quick' if size else 'full'}_{args.bits}.png)\n"

    out_dir = BENCH_DIR / "results"
    out_dir.mkdir(exist_ok=True)
    stem = f"{'full' if size is None else ('quick' if size == data.QUICK_SIZE else f'size{size}')}_{args.bits}"
    stem += f"_{args.tag}" if args.tag else ""
    text = text.replace(f"{'quick' if size else 'full'}_{args.bits}.png", f"{stem}.png")
    (out_dir / f"{stem}.md").write_text(text)
    (out_dir / f"{stem}.json").write_text(json.dumps({"meta": meta, "builds": builds, "results": results,
                                                       "exactness": exact}, indent=1, default=float))
    make_plot(out_dir / f"{stem}.png", meta, results, engines_run)
    print()
    print(text)
    print(f"[bench] wrote {out_dir / (stem + '.md')} and .png, .json in {time.perf_counter() - started:.0f} s")
    if failed:
        print("[bench] FAILED:\n  " + "\n  ".join(failed), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
