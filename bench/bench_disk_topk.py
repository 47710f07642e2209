#!/usr/bin/env python3
"""Top-k (and threshold) searches from disk or memory: median and p95 of single searches, two builds of
kestrelLib side by side.

    python bench/bench_disk_topk.py DB.h5 --smiles DB_SOURCE.smi --lib before=DIR --lib after=DIR \
        [--queries 200] [--rounds 3] [--cold] [--mode disk|memory] [-w top10 -w top1000 -w t0.7]

DB.h5 is a database built by `kestrel build` (its "fp_params" say how to fingerprint the queries) from
DB_SOURCE.smi. The queries mix molecules from outside the database (bench/drugs.py and the NCI sample that
RDKit ships), members (SMILES of the source file), members with 10% of their bits moved (as many bits cleared as set
elsewhere, so the popcount stays) and members with 10% of all bit positions flipped (random-like). Each --lib names a directory holding a kestrelLib build;
each runs in its own process (two builds of one module cannot share a process), and the processes take turns
round by round so that a busy machine weighs on both alike. With --cold the database's pages are dropped
from the page cache (posix_fadvise) before every query; otherwise every query is run once untimed first.

A workload is topK (the K best, no threshold) or tT (every hit scoring >= T). Times are wall-clock and
thread CPU per call (`_search` alone; the thread's CPU time counts its own work, reads from the page cache
included, and not the time a busy machine gives to others); every build must give the same scores and
the same hits above the last score (which of the hits tied at the cut survive may differ), or the run
fails. Prints one line per build and workload; the machine's load is printed with them.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
NCI = Path(sys.prefix) / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}" / "site-packages" / \
    "rdkit" / "Data" / "NCI" / "first_5K.smi"
UNLIMITED = 2**31 - 1


def fingerprint_texts(db: str, smiles: list[str]) -> list[str]:
    import h5py

    sys.path.insert(0, str(HERE.parent / "python"))
    from kestrel._fingerprint import FingerprintSpec

    with h5py.File(db, "r") as f:
        params = json.loads(f.attrs["fp_params"])
    kind = params.pop("fingerprint")
    maker = FingerprintSpec.create(kind, **params).maker()
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    out = []
    for s in smiles:
        mol = Chem.MolFromSmiles(s)
        if mol is None or mol.GetNumAtoms() == 0:
            continue
        out.append((np.unpackbits(maker(mol)) + 48).tobytes().decode("ascii"))
    return out


def moved_bits(text: str, rng, fraction=0.1) -> str:
    bits = np.frombuffer(text.encode(), np.uint8) - 48
    on, off = np.nonzero(bits)[0], np.nonzero(bits == 0)[0]
    n = max(1, int(round(len(on) * fraction)))
    bits = bits.copy()
    bits[rng.choice(on, n, replace=False)] = 0
    bits[rng.choice(off, n, replace=False)] = 1
    return (bits + 48).tobytes().decode()


def flipped_bits(text: str, rng, fraction=0.1) -> str:
    """A random-like query: `fraction` of all bit positions flipped (at 1024 bits, 102 positions: the popcount
    rises to about 140)."""
    bits = np.frombuffer(text.encode(), np.uint8) - 48
    bits = bits.copy()
    flip = rng.choice(len(bits), int(round(len(bits) * fraction)), replace=False)
    bits[flip] ^= 1
    return (bits + 48).tobytes().decode()


def make_queries(db: str, source: str, count: int, seed: int = 5) -> list[tuple[str, str]]:
    sys.path.insert(0, str(HERE))
    from drugs import DRUGS

    rng = np.random.default_rng(seed)
    quarter = max(1, count // 4)
    nci = [line.split()[0] for line in NCI.read_text().splitlines() if line.strip()]
    nci = [nci[i] for i in rng.choice(len(nci), quarter * 2, replace=False)]
    outside = fingerprint_texts(db, [s for _, s in DRUGS][:quarter] + nci)[:quarter * 2]
    lines = Path(source).read_text().splitlines()
    picked = [lines[i].split()[0] for i in rng.choice(len(lines), quarter * 3, replace=False)]
    members = fingerprint_texts(db, picked)
    queries = [("outside", t) for t in outside]
    queries += [("member", t) for t in members[:quarter]]
    queries += [("moved", moved_bits(t, rng)) for t in members[quarter:quarter * 2]]
    queries += [("flipped", flipped_bits(t, rng)) for t in members[quarter * 2:quarter * 3]]
    return queries


def workload(name: str) -> tuple[float, int]:
    """(threshold, limit) of "topK" or "tT"."""
    if name.startswith("top"):
        return 0.0, int(name[3:])
    if name.startswith("t"):
        return float(name[1:]), UNLIMITED
    raise SystemExit(f"unknown workload {name!r}: give topK or tT")


def same_answer(x, y) -> bool:
    """The same scores in the same order and the same hits above the last score (builds may keep different
    hits among those tied at the cut)."""
    if [s for _, s in x] != [s for _, s in y]:
        return False
    cut = x[-1][1] if x else 2.0
    return {tuple(h) for h in x if h[1] > cut} == {tuple(h) for h in y if h[1] > cut}


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run_worker(args) -> int:
    """One process, one build: times every query for every k, in the given order."""
    import time

    lib, _, form = args.worker_lib.partition("#")  # DIR#lean: the memory engine's lean column index
    sys.path.insert(0, lib)
    import kestrelLib

    queries = json.loads(Path(args.worker_queries).read_text())
    rss_before = rss_bytes()
    engine = kestrelLib.FPSearchEngineBase(args.db, args.mode, column_index=(form != "lean"))
    fd = os.open(args.db, os.O_RDONLY)
    out = {"times": {}, "cpu": {}, "answers": {}, "rss_added": rss_bytes() - rss_before,
           "molecules": engine.num_mols, "level": kestrelLib.kernel_level()}
    for w in args.w:
        threshold, k = workload(w)
        times, cpu, answers = [], [], []
        for _, text in queries:
            if args.cold:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            else:
                engine._search(text, threshold, k)
            t0, c0 = time.perf_counter(), time.thread_time()
            hits = engine._search(text, threshold, k)
            c1, t1 = time.thread_time(), time.perf_counter()
            times.append((t1 - t0) * 1e3)
            cpu.append((c1 - c0) * 1e3)
            answers.append(hits)
        out["times"][w] = times
        out["cpu"][w] = cpu
        out["answers"][w] = answers
    engine.close()
    os.close(fd)
    print(json.dumps(out))
    return 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("db")
    ap.add_argument("--smiles", help="the database's source SMILES file (member queries)")
    ap.add_argument("--lib", action="append", default=[], metavar="NAME=DIR",
                    help="a build of kestrelLib to time; NAME=DIR#lean opens its memory engine with the lean index")
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cold", action="store_true")
    ap.add_argument("--mode", choices=["disk", "memory"], default="disk", help="the engine's mode (default disk)")
    ap.add_argument("-w", action="append", metavar="WORKLOAD", help="topK or tT (default top10, top1000)")
    ap.add_argument("--worker-lib", help=argparse.SUPPRESS)
    ap.add_argument("--worker-queries", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.w = args.w or ["top10", "top1000"]
    for w in args.w:
        workload(w)
    if args.worker_lib:
        return run_worker(args)

    cache = Path(args.db).with_suffix(f".queries{args.queries}f.json")
    if not cache.exists():
        cache.write_text(json.dumps(make_queries(args.db, args.smiles, args.queries)))
    queries = json.loads(cache.read_text())
    kinds = sorted({kind for kind, _ in queries})
    libs = [entry.split("=", 1) for entry in args.lib]
    times = {clock: {name: {w: [] for w in args.w} for name, _ in libs} for clock in ("times", "cpu")}
    reference, bad, memory = None, [], {}
    for _ in range(args.rounds):
        for name, lib in libs:
            cmd = [sys.executable, __file__, args.db, "--worker-lib", lib, "--worker-queries", str(cache)]
            cmd += [f"-w{w}" for w in args.w] + (["--cold"] if args.cold else []) + ["--mode", args.mode]
            result = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
            if reference is None:
                reference = result["answers"]
            else:
                bad = [(w, i) for w in reference for i, (x, y) in enumerate(zip(reference[w], result["answers"][w]))
                       if not same_answer(x, y)]
            if bad:
                raise SystemExit(f"{name}: answers differ from the first build's at (workload, query) {bad[:5]}")
            memory[name] = (result["rss_added"] / result["molecules"], result["level"])
            for clock in times:
                for w in args.w:
                    times[clock][name][w].append(result[clock][w])
    print(f"{len(queries)} queries ({', '.join(f'{sum(1 for q, _ in queries if q == kind)} {kind}' for kind in kinds)})"
          f", page cache {'cold' if args.cold else 'warm'}, load average {os.getloadavg()[0]:.1f}; per query the "
          f"median of {args.rounds} rounds; {args.mode} mode")
    for name, (per_mol, level) in memory.items():
        print(f"{name}: kernel level {level}; resident memory added by the open: {per_mol:.1f} B/molecule")
    for clock, label in (("times", "wall"), ("cpu", "thread CPU")):
        print(f"-- {label} ms, median / p95 over the queries")
        table(times[clock], libs, args.w, queries, kinds)
    return 0


def table(times, libs, workloads, queries, kinds) -> None:
    for w in workloads:
        for name, _ in libs:
            per_query = np.median(np.array(times[name][w]), axis=0)
            cells = [f"all {np.median(per_query):7.2f} / p95 {np.percentile(per_query, 95):7.2f}"]
            for kind in kinds:
                sel = per_query[[i for i, (q, _) in enumerate(queries) if q == kind]]
                cells.append(f"{kind} {np.median(sel):.2f} / {np.percentile(sel, 95):.2f}")
            print(f"{w:8} {name:8} " + "; ".join(cells))


if __name__ == "__main__":
    sys.exit(main())
