"""Runs store and engine operations on database files for test_malformed_files.py, in a process of its own.

Reads a JSON list of jobs [case, path, op] from the file named by argv[1] and writes to the descriptor argv[3]
(apart from the library's own output), for each job from argv[2] on, "START <i>" before it and "DONE <i> <json>"
after it, flushed, so that the parent can name the
job a crash or a hang happened in and start a new worker from the job after it. The outcome is
{"ok": answer} or {"error": exception type, "message": first line}. Writing operations work on a copy of the
file next to it, so every job sees the file as the corpus made it."""
import json
import os
import shutil
import sys

build = os.environ.get("KESTREL_BUILD_DIR")
if build:
    sys.path.insert(0, os.path.abspath(build))

import kestrelLib  # noqa: E402

QUERY_IDS = ["m0", "m7", "m19", "m33"]


def fingerprints(path):
    """The queries: stored in the pristine file's sidecar, written by the parent."""
    with open(os.path.join(os.path.dirname(path), "queries.json")) as f:
        return json.load(f)


def search(path, mode, queries):
    engine = kestrelLib.FPSearchEngineBase(path, mode)
    try:
        hits = engine._batch_search(queries["texts"], 0.3, 1000)
        return [sorted((i, round(s, 5)) for i, s in h) for h in hits]
    finally:
        engine.close()


def smiles(path, ids):
    store = kestrelLib.FingerprintStore(path, mode="r")
    try:
        return [store.get_smiles_for_id(i) for i in ids] + [store.num_mols]
    finally:
        store.close()


def run(op, path, queries):
    if op in ("open_r", "open_a"):
        store = kestrelLib.FingerprintStore(path, mode=op[-1])
        try:
            return [store.num_mols, store.fp_bits_size, store.mol_id_max_chars]
        finally:
            store.close()
    if op == "engine_memory":
        return search(path, "memory", queries)
    if op == "engine_disk":
        return search(path, "disk", queries)
    if op == "smiles":
        return smiles(path, QUERY_IDS + ["absent"])
    if op == "smiles_batch":
        store = kestrelLib.FingerprintStore(path, mode="r")
        try:
            return kestrelLib.get_smiles_for_ids(store, QUERY_IDS + ["absent"])
        finally:
            store.close()
    copy = path + ".work.h5"
    shutil.copyfile(path, copy)
    try:
        store = kestrelLib.FingerprintStore(copy, mode="a")
        try:
            if op == "append":
                store.append_fingerprints([("n1", queries["new"][0], "N1"), ("n2", queries["new"][1], "N2")])
            elif op == "update":
                store.update_fingerprints([("m0", queries["new"][0], "U0"), ("m7", queries["texts"][2], "U7"),
                                           ("n3", queries["new"][1], "N3")])
            elif op == "cluster":
                store.redo_clustering_write(0.45)
            else:
                raise ValueError("unknown operation " + op)
        finally:
            store.close()
        answer = smiles(copy, ["m0", "m7", "n1", "n3"])
        if op == "cluster":
            answer.append(search(copy, "memory", queries))
        return answer
    finally:
        os.remove(copy)


def main():
    with open(sys.argv[1]) as f:
        jobs = json.load(f)
    first = int(sys.argv[2])
    report = os.fdopen(int(sys.argv[3]), "w")
    queries = None
    for i in range(first, len(jobs)):
        case, path, op = jobs[i]
        print(f"START {i}", file=report, flush=True)
        try:
            if queries is None:
                queries = fingerprints(path)
            outcome = {"ok": run(op, path, queries)}
        except Exception as exc:  # every exception is an outcome to report; only a signal is a failure
            outcome = {"error": type(exc).__name__, "message": str(exc).splitlines()[0] if str(exc) else ""}
        print(f"DONE {i} {json.dumps(outcome)}", file=report, flush=True)


if __name__ == "__main__":
    main()
