#!/usr/bin/env python3
"""Building a database from a SMILES file: `kestrel build` next to FPSim2's create_db_file on the same file,
and appending fingerprints from numpy next to appending '0'/'1' texts.

    nice python bench/bench_build.py [--size 200000] [--jobs 2] [--skip-fpsim2]

The SMILES file holds the first SIZE MOSES molecules (bench/data.py), one "SMILES ID" per line with integer IDs
(FPSim2 takes only integer IDs). Both builders make RDKit Morgan radius 2, 2048-bit fingerprints. Each build
runs in its own process; reported: wall time, CPU time of the process and the workers it waited for
(user + system, from wait4), and peak resident memory of the whole process tree (sampled every 50 ms).
"""
from __future__ import annotations

import argparse
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))

import data  # noqa: E402

BUILD_DIR = os.environ.get("KESTREL_BUILD_DIR")


def env() -> dict:
    e = dict(os.environ)
    paths = [str(ROOT / "python")] + ([os.path.abspath(BUILD_DIR)] if BUILD_DIR else [])
    e["PYTHONPATH"] = os.pathsep.join(paths + [e.get("PYTHONPATH", "")])
    return e


def measure(cmd: list) -> dict:
    """Wall time, CPU time (user + system) summed over the process and every worker it started (each pid's
    last sample, taken every 50 ms, plus the process's own rusage from wait4), and peak resident memory of the
    whole tree."""
    import psutil

    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = 0
    cpu_of: dict = {}
    p = psutil.Process(proc.pid)
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            break
        try:
            tree = [p] + p.children(recursive=True)
        except psutil.Error:
            tree = []
        rss = 0
        for q in tree:
            try:
                with q.oneshot():
                    rss += q.memory_info().rss
                    t = q.cpu_times()
                    if q.pid != proc.pid:
                        cpu_of[q.pid] = t.user + t.system
            except psutil.Error:
                pass
        peak = max(peak, rss)
        time.sleep(0.05)
    wall = time.perf_counter() - t0
    err = proc.stderr.read().decode(errors="replace")
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{cmd} failed:\n{err[-2000:]}")
    own = usage.ru_utime + usage.ru_stime  # includes the workers it reaped, which cpu_of also counts
    return {"wall": wall, "peak_mb": peak / 1e6, "stderr": err, "cpu": max(own, sum(cpu_of.values())),
            "cpu_workers": sum(cpu_of.values())}


def smiles_file(size: int) -> Path:
    path = BENCH / "data" / f"moses_{size}.smi"
    if not path.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        smi = data.read_moses_smiles()[:size]
        tmp = path.with_suffix(".tmp")
        tmp.write_text("".join(f"{s} {i}\n" for i, s in enumerate(smi)))
        tmp.rename(path)
    return path


def bench_append(n: int = 50_000, bits: int = 2048) -> None:
    sys.path[:0] = [str(ROOT / "python")] + ([os.path.abspath(BUILD_DIR)] if BUILD_DIR else [])
    import tempfile

    import kestrelLib

    rng = np.random.default_rng(5)
    packed = np.packbits(rng.random((n, bits)) < 0.03, axis=1)
    ids = [f"M{i}" for i in range(n)]
    smiles = ["CC(=O)Nc1ccc(O)cc1"] * n
    rows = []
    with tempfile.TemporaryDirectory() as d:
        def timed(name, fn):
            store = kestrelLib.FingerprintStore(os.path.join(d, name + ".h5"), 31, "w", bits)
            c0, t0 = time.thread_time(), time.perf_counter()
            fn(store)
            wall, cpu = time.perf_counter() - t0, time.thread_time() - c0
            store.close()
            rows.append((name, wall, cpu))

        def from_numpy_as_text(store):
            texts = (np.unpackbits(packed, axis=1) + 48).view(f"S{bits}").ravel()
            store.append_fingerprints([(i, t.decode(), s) for i, t, s in zip(ids, texts, smiles)])

        from rdkit import DataStructs

        ebvs = [DataStructs.CreateFromBitString(t.decode()) for t in
                (np.unpackbits(packed, axis=1) + 48).view(f"S{bits}").ravel()]

        def from_rdkit_texts(store):  # what a user wrote before: ExplicitBitVect -> text -> triple
            store.append_fingerprints([(i, e.ToBitString(), s) for i, e, s in zip(ids, ebvs, smiles)])

        timed("RDKit ToBitString -> append_fingerprints", from_rdkit_texts)
        texts = [(i, t.decode(), s) for i, t, s in
                 zip(ids, (np.unpackbits(packed, axis=1) + 48).view(f"S{bits}").ravel(), smiles)]
        timed("append_fingerprints(texts ready)", lambda st: st.append_fingerprints(texts))
        timed("numpy -> texts -> append_fingerprints", from_numpy_as_text)
        timed("append_packed(numpy uint8)", lambda st: kestrelLib.append_packed(st, ids, packed, smiles))
        words = packed.view(">u8").astype(np.uint64)
        timed("append_packed(numpy uint64)", lambda st: kestrelLib.append_packed(st, ids, words, smiles))
    base_wall, base_cpu = rows[0][1], rows[0][2]
    print(f"\nappend of {n:,} fingerprints of {bits} bits (one call each; thread CPU of the caller)")
    print(f"{'path':<42}{'wall s':>9}{'cpu s':>9}{'mol/s':>12}{'wall vs RDKit texts':>21}{'cpu vs':>8}")
    for name, wall, cpu in rows:
        print(f"{name:<42}{wall:>9.2f}{cpu:>9.2f}{n / wall:>12,.0f}{base_wall / wall:>20.2f}x"
              f"{base_cpu / cpu:>7.2f}x")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=200_000)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--skip-fpsim2", action="store_true")
    ap.add_argument("--skip-append", action="store_true")
    args = ap.parse_args()

    cpu_model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"CPU: {cpu_model}, {os.cpu_count()} logical cores; kernel {platform.release()}; "
          f"load average {os.getloadavg()[0]:.1f} at start")
    src = smiles_file(args.size)
    out = BENCH / "data"
    py = sys.executable
    rows = []
    kdb = out / f"build_kestrel_{args.size}.h5"
    m = measure([py, "-m", "kestrel", "build", str(src), "-o", str(kdb), "--force", "--bits", "2048", "--radius", "2",
                 "--jobs", str(args.jobs), "--quiet"])
    rows.append((f"kestrel build --jobs {args.jobs}", m))
    print(m["stderr"].strip().splitlines()[-1], flush=True)
    if not args.skip_fpsim2:
        fdb = out / f"build_fpsim2_{args.size}.h5"
        code = ("from FPSim2.io import create_db_file; import sys; "
                "create_db_file(sys.argv[1], sys.argv[2], 'smiles', 'Morgan', {'radius': 2, 'fpSize': 2048})")
        m = measure([py, "-c", code, str(src), str(fdb)])
        rows.append(("FPSim2 create_db_file", m))
    print(f"\nbuild from {src.name} ({args.size:,} molecules, Morgan r=2, 2048 bits)")
    print(f"{'builder':<28}{'wall s':>9}{'cpu s':>9}{'of which workers':>17}{'mol/s':>10}{'peak MB':>10}")
    for name, m in rows:
        print(f"{name:<28}{m['wall']:>9.1f}{m['cpu']:>9.1f}{m['cpu_workers']:>17.1f}{args.size / m['wall']:>10,.0f}"
              f"{m['peak_mb']:>10,.0f}")
    if len(rows) == 2:
        print(f"FPSim2 / kestrel: wall {rows[1][1]['wall'] / rows[0][1]['wall']:.2f}x, "
              f"CPU {rows[1][1]['cpu'] / rows[0][1]['cpu']:.2f}x, peak memory "
              f"{rows[1][1]['peak_mb'] / rows[0][1]['peak_mb']:.2f}x")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")
    if not args.skip_append:
        bench_append()
    return 0


if __name__ == "__main__":
    sys.exit(main())
