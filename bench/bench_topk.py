"""Memory-mode top-k and threshold searches, and the memory an engine holds, on a MOSES subset: two builds of
kestrelLib side by side (each in its own process, one after the other, in the same run), every answer
compared between the builds (same IDs, same scores, same order) and with a numpy brute force.

    python bench/bench_topk.py [--size 200000] [--bits 1024,2048] [--queries 100]
        [--build before=/work/main/build/dev --build after=build/dev] [--level avx2]

Data: a seeded sample of --size lines of /work/data/moses_all.smi (the IDs it carries), RDKit Morgan radius 2
at 2048 bits; the 1024-bit fingerprints are the 2048-bit ones folded (bit i | bit i + 1024, which is what
Morgan's modulo hashing gives at 1024 bits). Databases are built with kestrelLib's numpy append and cached under
bench/.cache/topk_<size>_<bits>.h5.
Queries: outside (bench/drugs.py, then RDKit's NCI first_5K.smi, none identical to a member), members, and
members with 10% of their bit positions flipped (random-like), --queries of each.
Times: thread CPU time of each Python call, medians (ms). Memory: the process's RSS after opening the engine
minus before, per molecule, next to the sizes of the structures: records (CFPSize words), column index
(bits x members rounded up to 512 per bin), SMILES arena (IDs and SMILES as stored in the MoleculeDataTable).
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
CACHE = HERE / ".cache"
SMI = Path("/work/data/moses_all.smi")
NCI = Path("/work/main/.venv/lib/python3.10/site-packages/rdkit/Data/NCI/first_5K.smi")
UNLIMITED = 2**31 - 1
WORKLOADS = [("t=0.7", 0.7, UNLIMITED), ("t=0.5", 0.5, UNLIMITED), ("top-10", 0.0, 10), ("top-1000", 0.0, 1000)]
KINDS = ["outside", "members", "perturbed"]


def morgan_2048(smiles):
    from rdkit import Chem, RDLogger
    from rdkit.Chem import rdFingerprintGenerator
    RDLogger.DisableLog("rdApp.*")
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=2048)
    out, ok = np.zeros((len(smiles), 256), np.uint8), np.zeros(len(smiles), bool)
    for i, s in enumerate(smiles):
        m = Chem.MolFromSmiles(s)
        if m is None:
            continue
        out[i] = np.packbits(gen.GetFingerprintAsNumPy(m).astype(np.uint8))
        ok[i] = True
    return out, ok


def fold(packed2048):
    return packed2048[:, :128] | packed2048[:, 128:]


def prepare(size, nq):
    CACHE.mkdir(exist_ok=True)
    npz = CACHE / f"topk_{size}.npz"
    if not npz.exists():
        lines = SMI.read_text().splitlines()
        rows = np.sort(np.random.default_rng(20240607).choice(len(lines), size, replace=False))
        smiles, ids = zip(*(lines[r].split() for r in rows))
        fps, ok = morgan_2048(list(smiles))
        sys.path.insert(0, str(HERE))
        from drugs import DRUGS
        outside_smiles = [s for _, s in DRUGS] + [l.split()[0] for l in NCI.read_text().splitlines()[: 4 * nq]]
        ofps, ook = morgan_2048(outside_smiles)
        known = {bytes(r) for r in fps}
        ofps = np.array([r for r, k in zip(ofps, ook) if k and bytes(r) not in known and r.any()])[:nq]
        np.savez(npz, fps=fps[ok], ids=np.array(ids)[ok], smiles=np.array(smiles)[ok], outside=ofps)
    d = np.load(npz)
    rng = np.random.default_rng(11)
    members = rng.choice(len(d["fps"]), nq, replace=False)
    flips = rng.random((nq, 2048)) < 0.1
    queries = {"outside": d["outside"], "members": d["fps"][members],
               "perturbed": np.packbits(np.unpackbits(d["fps"][members], axis=1) ^ flips, axis=1)}
    return d, queries


def build_db(d, bits):
    path = CACHE / f"topk_{len(d['fps'])}_{bits}.h5"
    if not path.exists():
        sys.path.insert(0, str(ROOT / "build/dev"))
        import kestrelLib
        fps = d["fps"] if bits == 2048 else fold(d["fps"])
        tmp = path.with_name(path.name + ".tmp")
        store = kestrelLib.FingerprintStore(str(tmp), mode="w", fpSize=bits, cluster_threshold=0.15)
        kestrelLib.append_packed(store, [str(x) for x in d["ids"]], fps, [str(x) for x in d["smiles"]])
        store.perform_clustering_write()
        store.close()
        tmp.rename(path)
    return path


def texts(packed):
    return [(np.unpackbits(r) + ord("0")).astype(np.uint8).tobytes().decode() for r in packed]


def child(build, db, qfile, out):
    """Runs in its own process: loads the engine, times every workload, writes times, answers and memory."""
    sys.path.insert(0, build)
    import kestrelLib
    with open(qfile) as f:
        queries = json.load(f)
    import resource
    def rss():
        for line in open("/proc/self/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    before = rss()
    engine = kestrelLib.FPSearchEngineBase(db, "memory")
    after = rss()
    res = {"rss": after - before, "level": kestrelLib.kernel_level(), "times": {}, "answers": {}}
    for kind, qs in queries.items():
        for name, t, k in WORKLOADS:
            times, answers = [], []
            for q in qs:
                c0 = time.thread_time()
                hits = engine._search(q, t, k)
                times.append((time.thread_time() - c0) * 1e3)
                answers.append(hits)
            res["times"][f"{kind} {name}"] = float(np.median(times))
            res["answers"][f"{kind} {name}"] = answers
        # the batch gives every query the single search's list
        batch = engine._batch_search(qs, 0.0, 10)
        res["answers"][f"{kind} batch top-10"] = batch
    engine.close()
    with open(out, "w") as f:
        json.dump(res, f)


def brute_scores(fps_packed, q_packed, chunk=20_000):
    """Every query's score against every molecule, by the engine's rule (float32 of common / union)."""
    qb = np.unpackbits(q_packed, axis=1).astype(np.float32)
    out = np.empty((len(qb), len(fps_packed)), np.float32)
    for s in range(0, len(fps_packed), chunk):
        fb = np.unpackbits(fps_packed[s:s + chunk], axis=1).astype(np.float32)
        common = qb @ fb.T
        out[:, s:s + chunk] = common / (qb.sum(1)[:, None] + fb.sum(1)[None, :] - common)
    return out


def brute_check(d, bits, queries, answers):
    """Every answer's scores against the numpy brute force."""
    fps = d["fps"] if bits == 2048 else fold(d["fps"])
    bad = 0
    for kind, qs in queries.items():
        scores = brute_scores(fps, qs if bits == 2048 else fold(qs))
        for name, t, k in WORKLOADS:
            for i, hits in enumerate(answers[f"{kind} {name}"]):
                s = np.sort(scores[i][scores[i] >= np.float32(t)])[::-1][:k]
                got = np.array([x for _, x in hits], np.float32)
                if len(got) != len(s) or not np.array_equal(got, s):
                    bad += 1
    return bad


def structure_sizes(d, db, bits):
    """What the memory engine's structures hold, from the file's bin sizes and the stored texts."""
    import h5py
    with h5py.File(db, "r") as f:
        cfp = int(f.attrs["CFPSize"])
        sizes = [g["cfpData"].shape[0] // cfp for g in f["popCountBins"].values() if "cfpData" in g]
    n = len(d["ids"])
    text = sum(1 + len(str(i)) + len(str(s)) for i, s in zip(d["ids"], d["smiles"]))
    buckets = 1
    while buckets * 2 < n:
        buckets *= 2
    return {
        "records, CFPSize words (before: kept; after: freed)": cfp * 8 * sum(sizes),
        "column index, bins padded to 512 (at most: rows no member of a block has are not stored)": bits // 8 * sum((s + 511) // 512 * 512 for s in sizes),
        "  of which padding": bits // 8 * sum((s + 511) // 512 * 512 - s for s in sizes),
        "IDs: arena row per member (after)": 4 * sum(sizes),
        "SMILES arena stored plain (the coded one takes less: bench_smiles_arena.py measures it)":
            text + 8 * n + 4 * (buckets + 1),
    }


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=200_000)
    ap.add_argument("--bits", default="1024,2048")
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--build", action="append", default=None, help="name=path of a build directory")
    ap.add_argument("--level", default=None, help="force a kernel level (KESTREL_KERNEL_LEVEL)")
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return 0
    builds = [b.split("=", 1) for b in (args.build or ["before=/work/main/build/dev", "after=build/dev"])]
    d, queries = prepare(args.size, args.queries)
    env = dict(os.environ)
    if args.level:
        env["KESTREL_KERNEL_LEVEL"] = args.level
    status = 0
    for bits in [int(b) for b in args.bits.split(",")]:
        db = build_db(d, bits)
        qfile = CACHE / f"topk_q_{bits}.json"
        with open(qfile, "w") as f:
            json.dump({k: texts(v if bits == 2048 else fold(v)) for k, v in queries.items()}, f)
        results = {}
        for name, path in builds:
            out = CACHE / f"topk_out_{name}_{bits}.json"
            subprocess.run([sys.executable, __file__, "--child", str((ROOT / path).resolve()), str(db), str(qfile),
                            str(out)], check=True, env=env)
            with open(out) as f:
                results[name] = json.load(f)
        n = len(d["fps"])
        print(f"\n{bits} bits, {n} molecules, level {results[builds[0][0]]['level']}; thread CPU medians (ms)")
        print("workload".ljust(24) + "".join(name.rjust(10) for name, _ in builds))
        for key in results[builds[0][0]]["times"]:
            print(key.ljust(24) + "".join(f"{results[name]['times'][key]:10.3f}" for name, _ in builds))
        print("RSS after load, B/molecule".ljust(24) + "".join(f"{results[name]['rss'] / n:10.1f}" for name, _ in builds))
        for part, size in structure_sizes(d, db, bits).items():
            print(f"  {part}: {size / n:.1f} B/molecule")
        first = results[builds[0][0]]["answers"]
        for name, _ in builds[1:]:
            same = sum(first[k] == results[name]["answers"][k] for k in first)
            print(f"answers of {name} identical to {builds[0][0]} (IDs, scores, order): {same} of {len(first)} workloads")
            status |= same != len(first)
        for name, _ in builds:
            bad = brute_check(d, bits, queries, results[name]["answers"])
            print(f"{name}: {bad} answers differ from the brute force")
            status |= bad != 0
    return status


if __name__ == "__main__":
    sys.exit(main())
