"""What the compact storage form costs and saves: bytes per molecule on disk (default form, compact form and
FPSim2's file of the same fingerprints), build time, disk-mode search (top-10 and threshold 0.7, median and
p95 per query) and memory-mode load time, on seeded MOSES samples.

    python bench/bench_compact.py --sizes 500,100000,300000 --bits 1024,2048 [--queries 40] [--out FILE]

The build is what `kestrel build` runs once the fingerprints exist (fingerprinting is the same for both forms
and left out): a new store, appends of 20,000 molecules, clustering, the stored ID index. Disk searches run on
a file that was just written (in the page cache), with the benchmark's query mix (set members, marketed drugs
not in the set, members with 10 % of bits flipped); every compact answer is checked against the default file's.
Times are wall clock on a shared machine: compare the two forms within one run, not across runs.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

APPEND_BATCH = 20_000   # kestrel.build's batch
LOAD_REPEATS = 3


def part_bytes(path: Path) -> dict:
    """Stored bytes of the records (the three record datasets of every bin), the molecule table and the rest."""
    import h5py

    out = {"records": 0, "table": 0, "other": 0}
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                leaf = name.rsplit("/", 1)[-1]
                key = "records" if leaf in ("cfpData", "clusterFP", "fpArrayInCluster") else \
                    "table" if leaf in ("MoleculeDataTable", "MolIdIndexTable") else "other"
                out[key] += obj.id.get_storage_size()
        f.visititems(visit)
    out["hdf5 overhead"] = path.stat().st_size - sum(out.values())
    return out


def build(path: Path, fs, compact: bool) -> dict:
    import kestrelLib
    from kestrel._output import native_output

    if path.exists():
        path.unlink()
    ids = fs.ids()
    t0, c0 = time.perf_counter(), time.process_time()
    with native_output(None):
        store = kestrelLib.FingerprintStore(str(path), 31, "w", fs.bits, "{}", "", 0.15)
        kestrelLib._set_compact(store, compact)
        for i in range(0, len(ids), APPEND_BATCH):
            kestrelLib.append_packed(store, ids[i:i + APPEND_BATCH], fs.packed[i:i + APPEND_BATCH],
                                     fs.smiles[i:i + APPEND_BATCH])
        t1 = time.perf_counter()
        store.perform_clustering_write()
        t2 = time.perf_counter()
        store.build_mol_id_index_table()
        store.close()
    t3, c3 = time.perf_counter(), time.process_time()
    return {"append_s": t1 - t0, "cluster_s": t2 - t1, "index_s": t3 - t2, "build_s": t3 - t0,
            "build_cpu_s": c3 - c0, "file_bytes": path.stat().st_size, "parts": part_bytes(path)}


def load_time(path: Path) -> float:
    import kestrelLib

    times = []
    for _ in range(LOAD_REPEATS):
        t0 = time.perf_counter()
        engine = kestrelLib.FPSearchEngineBase(str(path), mode="memory")
        times.append(time.perf_counter() - t0)
        engine.close()
    return statistics.median(times)


def disk_searches(path: Path, texts: list[str]) -> tuple[dict, list]:
    """{workload: (median ms, p95 ms, median thread-CPU ms)} and every answer, per query."""
    import kestrelLib
    from engines import NO_LIMIT

    engine = kestrelLib.FPSearchEngineBase(str(path), mode="disk")
    figures, answers = {}, []
    try:
        for name, threshold, limit in (("top-10", 0.0, 10), ("threshold 0.7", 0.7, NO_LIMIT)):
            walls, cpus = [], []
            for text in texts:
                t0, c0 = time.perf_counter(), time.thread_time()
                hits = engine._search(text, threshold, limit)
                cpus.append(time.thread_time() - c0)
                walls.append(time.perf_counter() - t0)
                answers.append(hits)
            walls_ms = np.array(walls) * 1e3
            figures[name] = (float(np.median(walls_ms)), float(np.percentile(walls_ms, 95)),
                             float(np.median(np.array(cpus) * 1e3)))
    finally:
        engine.close()
    return figures, answers


def run_one(bits: int, size: int, queries: int, wd: Path) -> dict:
    import data
    import engines
    import run_bench

    fs = data.load(bits, size)
    words = fs.words()
    result = {"bits": bits, "n": len(fs), "source": fs.source}
    qwords, _, _ = run_bench.make_queries(fs, words, bits, queries)
    texts = engines.query_texts(qwords, bits)
    answers = {}
    for form in ("default", "compact"):
        path = wd / f"{form}_{bits}_{size}.h5"
        r = build(path, fs, form == "compact")
        r["load_s"] = load_time(path)
        r["disk"], answers[form] = disk_searches(path, texts)
        result[form] = r
        path.unlink()
    mismatched = sum(a != b for a, b in zip(answers["default"], answers["compact"]))
    if mismatched:
        raise RuntimeError(f"{mismatched} compact answers differ from the default file's")
    result["answers_checked"] = len(answers["compact"])
    fp = wd / f"fpsim2_{bits}_{size}.h5"
    t0 = time.perf_counter()
    engines.build_fpsim2(fp, words, data.popcounts(fs.packed), fs.rows, bits, data.MORGAN_RADIUS)
    result["fpsim2"] = {"file_bytes": fp.stat().st_size, "build_s": time.perf_counter() - t0}
    fp.unlink()
    return result


def table(results: list[dict]) -> str:
    def per_mol(r, form):
        return r[form]["file_bytes"] / r["n"]

    lines = ["| bits | molecules | form | B/molecule (records / tables / HDF5) | vs FPSim2 | build s (append, "
             "cluster, index) | disk top-10 ms median / p95 | disk t0.7 ms median / p95 | memory load s |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        n, fps = r["n"], r["fpsim2"]["file_bytes"] / r["n"]
        for form in ("default", "compact"):
            f = r[form]
            p = f["parts"]
            split = f"{p['records'] / n:.0f} / {p['table'] / n:.0f} / {(p['other'] + p['hdf5 overhead']) / n:.0f}"
            d10, d07 = f["disk"]["top-10"], f["disk"]["threshold 0.7"]
            lines.append(f"| {r['bits']} | {n:,} | {form} | {per_mol(r, form):.1f} ({split}) | "
                         f"{per_mol(r, form) / fps:.2f}x | {f['build_s']:.2f} ({f['append_s']:.2f}, "
                         f"{f['cluster_s']:.2f}, {f['index_s']:.2f}) | {d10[0]:.2f} / {d10[1]:.2f} | "
                         f"{d07[0]:.2f} / {d07[1]:.2f} | {f['load_s']:.3f} |")
        lines.append(f"| {r['bits']} | {n:,} | FPSim2 | {fps:.1f} | 1.00x | {r['fpsim2']['build_s']:.2f} | | | |")
    return "\n".join(lines)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="500,100000,300000")
    ap.add_argument("--bits", default="1024,2048")
    ap.add_argument("--queries", type=int, default=40, help="set members and perturbed members each (plus drugs)")
    ap.add_argument("--out", help="write the table and the raw figures (JSON) next to it")
    args = ap.parse_args()
    import data

    results = []
    with tempfile.TemporaryDirectory(prefix="bench_compact_", dir=os.environ.get("TMPDIR")) as tmp:
        for bits in [int(b) for b in args.bits.split(",")]:
            for size in [int(s) for s in args.sizes.split(",")]:
                r = run_one(bits, size, args.queries, Path(tmp))
                results.append(r)
                print(table([r]).splitlines()[-3:], flush=True)
    text = (f"CPU: {data.cpu_model()}, {os.cpu_count()} cores (shared with other work while it ran)\n\n" +
            table(results) + "\n")
    print(text)
    if args.out:
        Path(args.out).write_text(text)
        Path(args.out).with_suffix(".json").write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
