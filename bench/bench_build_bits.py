#!/usr/bin/env python3
"""Building a database from fingerprints already computed: kestrelLib's append and clustering stages, each
timed on its own with the thread count, next to FPSim2 writing its file from the same bits (a script, not a
test).

    nice python bench/bench_build_bits.py [--size N] [--threads 1,2] [--baseline-build DIR]
                                          [--baseline-size 200000] [--skip-fpsim2] [--skip-lists] [--tag NAME]
                                          [--levels best,avx2,popcnt]

Data: the MOSES RDKit Morgan fingerprints of bench/data.py (radius 2, 1024 bits), taken from the cache (all
1,936,962 molecules unless --size), never computed here. Each stage runs in a fresh process, so that its
OpenMP settings and peak memory are its own; it reports wall time and the CPU time of all its threads
(user + system, from getrusage), and molecules per wall second and per CPU second.

Stages (memory-mode clustering at the default threshold 0.15):
  append numpy    kestrelLib.append_packed from the packed uint8 array, batches of 100,000 (each append
                  makes its molecule-table rows and their compressed chunks on a second thread)
  append lists    FingerprintStore.append_fingerprints from (ID, '0'/'1' text, SMILES) lists, batches of
                  100,000, the text made outside the timing
  cluster T       perform_clustering_write with cluster_parallel=True and OMP_NUM_THREADS=T (T=1: the
                  calling thread alone)
  FPSim2          bench/engines.py build_fpsim2: its PyTables file (blosc2 level 9), popcount index and sort
With --baseline-build DIR (a build of an earlier kestrelLib), the same file is appended (lists) and
clustered by that build on --baseline-size molecules, sequentially and with its own parallel scheme on 2
threads, next to this build on the same molecules.

--levels: the clustering stage once more per kernel level named (KESTREL_KERNEL_LEVEL forced in its process;
"best" is the processor's own choice and the one the build figure uses), at the largest thread count; every
level's file must hold the clusters of the first (compared with h5py), or the script fails.

Build = append numpy + cluster at the largest thread count. The table goes to bench/results/build_<tag>.md
and .json, with the CPU model, the kernel level, the machine's load average before and after, and the
commit of the source tree.
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))

from data import clusters_digest, cpu_model  # noqa: E402

CHILD = r"""
import json, os, resource, shutil, sys, time
sys.path.insert(0, sys.argv[1])
build = sys.argv[2]
if build:
    sys.path.insert(0, build)
stage, size, path, extra = sys.argv[3], (None if sys.argv[4] == "all" else int(sys.argv[4])), sys.argv[5], sys.argv[6]
import numpy as np
import data
fs = data.load(1024, size)
n = len(fs)
ids, smiles = fs.ids(), fs.smiles
BATCH = 100_000

def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime

out = {"molecules": n}
if stage == "fpsim2":
    import engines
    import rdkit, tables  # imported before the timing (about 0.4 CPU s), as build_fpsim2 imports them
    from FPSim2.io.backends.pytables import create_schema, sort_db_file
    words, pc = fs.words(), fs.popcounts()
    t0, c0 = time.perf_counter(), cpu()
    engines.build_fpsim2(__import__("pathlib").Path(path), words, pc, fs.rows, 1024, 2)
    out.update(wall=time.perf_counter() - t0, cpu=cpu() - c0, bytes=os.path.getsize(path))
else:
    import kestrelLib
    out["kernel_level"] = kestrelLib.kernel_level() if hasattr(kestrelLib, "kernel_level") else "n/a"
    if stage in ("append_numpy", "append_lists"):
        store = kestrelLib.FingerprintStore(path, mode="w")
        wall = cpu_s = 0.0
        for a in range(0, n, BATCH):
            b = min(n, a + BATCH)
            if stage == "append_numpy":
                arr = fs.packed[a:b]
                t0, c0 = time.perf_counter(), cpu()
                kestrelLib.append_packed(store, ids[a:b], arr, smiles[a:b])
            else:
                triples = list(zip(ids[a:b], data.bit_strings(fs.packed[a:b]), smiles[a:b]))
                t0, c0 = time.perf_counter(), cpu()
                store.append_fingerprints(triples)
            wall += time.perf_counter() - t0
            cpu_s += cpu() - c0
        store.close()
        out.update(wall=wall, cpu=cpu_s, bytes=os.path.getsize(path))
    else:  # cluster
        parallel = extra == "parallel"
        store = kestrelLib.FingerprintStore(path, mode="a", cluster_parallel=parallel)
        t0, c0 = time.perf_counter(), cpu()
        store.perform_clustering_write()
        out.update(wall=time.perf_counter() - t0, cpu=cpu() - c0)
        store.close()
        out["bytes"] = os.path.getsize(path)
print("RESULT " + json.dumps(out))
"""


def run_stage(build: str, stage: str, size, path: Path, extra: str = "", threads: int = 1,
              level: str = "best") -> dict:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_WAIT_POLICY="passive", OMP_CANCELLATION="true")
    env.pop("KESTREL_BUILD_DIR", None)
    env.pop("KESTREL_KERNEL_LEVEL", None)
    if level != "best":
        env["KESTREL_KERNEL_LEVEL"] = level
    cmd = [sys.executable, "-c", CHILD, str(BENCH), build, stage, "all" if size is None else str(size), str(path),
           extra]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{stage} failed:\n{done.stderr[-3000:]}")
    line = next(l for l in done.stdout.splitlines() if l.startswith("RESULT "))
    return json.loads(line[len("RESULT "):])






def row(name: str, r: dict, threads) -> dict:
    return {"stage": name, "threads": threads, "molecules": r["molecules"], "wall_s": r["wall"], "cpu_s": r["cpu"],
            "per_wall_s": r["molecules"] / r["wall"], "per_cpu_s": r["molecules"] / r["cpu"] if r["cpu"] else 0.0}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=None, help="molecules (default: all of MOSES)")
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--baseline-build", default=None)
    ap.add_argument("--baseline-size", type=int, default=200_000)
    ap.add_argument("--skip-fpsim2", action="store_true")
    ap.add_argument("--skip-lists", action="store_true", help="no append from lists")
    ap.add_argument("--tag", default=None)
    ap.add_argument("--levels", default="best", help="comma-separated kernel levels for the clustering stage")
    args = ap.parse_args()
    levels = [lv for lv in args.levels.split(",") if lv]
    if "best" not in levels:
        levels.insert(0, "best")
    build = os.path.abspath(os.environ.get("KESTREL_BUILD_DIR", "")) if os.environ.get("KESTREL_BUILD_DIR") else ""
    threads = [int(t) for t in args.threads.split(",")]
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "src"], capture_output=True,
                           text=True).stdout.strip()
    load_before = os.getloadavg()
    rows, notes = [], []
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as tmp:
        tmp = Path(tmp)
        appended = tmp / "appended.h5"
        r = run_stage(build, "append_numpy", args.size, appended)
        level = r["kernel_level"]
        rows.append(row("append numpy", r, 2))
        append_numpy = r
        if not args.skip_lists:
            r = run_stage(build, "append_lists", args.size, tmp / "lists.h5")
            rows.append(row("append lists", r, 2))
            (tmp / "lists.h5").unlink()
        clusters = {}
        for t in threads:
            work = tmp / f"cluster{t}.h5"
            shutil.copy(appended, work)
            r = run_stage(build, "cluster", args.size, work, "parallel", t)
            rows.append(row(f"cluster [best = {r['kernel_level']}]", r, t))
            clusters[t] = r
            if t == max(threads):
                digests = {"best": clusters_digest(work)}
                level_of = {"best": r["kernel_level"]}
                for lv in levels[1:]:
                    other = tmp / f"cluster_{lv}.h5"
                    shutil.copy(appended, other)
                    rl = run_stage(build, "cluster", args.size, other, "parallel", t, lv)
                    rows.append(row(f"cluster [forced {lv}: {rl['kernel_level']}]", rl, t))
                    digests[lv], level_of[lv] = clusters_digest(other), rl["kernel_level"]
                    other.unlink()
                if len(set(digests.values())) > 1:
                    raise SystemExit(f"the kernel levels wrote different clusters: {level_of}")
                if len(digests) > 1:
                    notes.append(f"Clustering at every level ({', '.join(sorted(set(level_of.values())))}) wrote "
                                 "the same clusters byte for byte (h5py).")
            work.unlink()
        if not args.skip_fpsim2:
            r = run_stage(build, "fpsim2", args.size, tmp / "fpsim2.h5")
            rows.append(row("FPSim2 build", r, 1))
            fpsim2 = r
        if args.baseline_build:
            base = os.path.abspath(args.baseline_build)
            for label, b in (("this build", build), ("baseline", base)):
                path = tmp / f"base_{label[0]}.h5"
                r = run_stage(b, "append_lists", args.baseline_size, path)
                rows.append(row(f"{label}: append lists", r, 1))
                for extra, t in (("", 1), ("parallel", 2)):
                    work = tmp / "base_work.h5"
                    shutil.copy(path, work)
                    r = run_stage(b, "cluster", args.baseline_size, work, extra, t)
                    scheme = ("sequential" if not extra else
                              "parallel: per-record OpenMP scan" if label == "baseline" else "parallel: bins on threads")
                    rows.append(row(f"{label}: cluster, {scheme}", r, t))
                    work.unlink()
    load_after = os.getloadavg()

    tmax = max(threads)
    n = append_numpy["molecules"]
    build_wall = append_numpy["wall"] + clusters[tmax]["wall"]
    build_cpu = append_numpy["cpu"] + clusters[tmax]["cpu"]
    summary = {
        "build (append numpy + cluster)": {"threads": tmax, "wall_s": build_wall, "cpu_s": build_cpu,
                                           "per_wall_s": n / build_wall, "per_cpu_s": n / build_cpu},
    }
    if not args.skip_fpsim2:
        summary["FPSim2 build"] = {"wall_s": fpsim2["wall"], "cpu_s": fpsim2["cpu"]}
        summary["build speed vs FPSim2"] = {"wall": fpsim2["wall"] / build_wall, "cpu": fpsim2["cpu"] / build_cpu}
    meta = {"cpu": cpu_model(), "kernel_level": level, "cores": os.cpu_count(), "molecules": n,
            "source_commit": commit + (" (+ uncommitted changes in src)" if dirty else ""),
            "load_before": load_before, "load_after": load_after, "threshold": 0.15, "cluster_mode": "memory",
            "levels": levels,
            "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}

    lines = [f"# Build from bits: {n:,} MOSES molecules, 1024 bits",
             "",
             f"CPU: {meta['cpu']} ({meta['cores']} cores, shared); kernel level {level}; source {meta['source_commit']}; "
             f"{meta['date']}. Load average before {load_before[0]:.1f}, after {load_after[0]:.1f} (1 min): wall "
             f"times include waiting for a core, the CPU columns are the time of all the process's threads.",
             "",
             "| stage | threads | molecules | wall s | CPU s | molecules / wall s | molecules / CPU s |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        lines.append(f"| {r['stage']} | {r['threads']} | {r['molecules']:,} | {r['wall_s']:.2f} | {r['cpu_s']:.2f} | "
                     f"{r['per_wall_s']:,.0f} | {r['per_cpu_s']:,.0f} |")
    lines += ["", f"Build (append from numpy + clustering on {tmax} threads): {build_wall:.1f} s wall, {build_cpu:.1f} s "
              f"CPU, {n / build_wall:,.0f} molecules per wall second, {n / build_cpu:,.0f} per CPU second."]
    if not args.skip_fpsim2:
        lines.append(f"FPSim2 from the same bits: {fpsim2['wall']:.1f} s wall, {fpsim2['cpu']:.1f} s CPU. Ours is "
                     f"{fpsim2['wall'] / build_wall:.2f}x FPSim2 by wall time, {fpsim2['cpu'] / build_cpu:.2f}x by CPU "
                     f"time.")
    lines += notes
    text = "\n".join(lines) + "\n"
    print(text)
    tag = args.tag or f"1024_{'all' if args.size is None else args.size}"
    out = BENCH / "results"
    out.mkdir(exist_ok=True)
    (out / f"build_{tag}.md").write_text(text)
    (out / f"build_{tag}.json").write_text(json.dumps({"meta": meta, "rows": rows, "summary": summary}, indent=1))


if __name__ == "__main__":
    main()
