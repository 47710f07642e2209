"""Load on the search server: N concurrent clients on loopback, each sending single-SMILES top-10 searches
(POST /api/search, threshold 0, k 10) one after another over its own keep-alive connection, for a fixed time.

    KESTREL_BUILD_DIR=build/NAME python bench/bench_serve.py [--clients 1,10,100] [--seconds 15]
                                                             [--depict-clients 10] [--threads 2]
                                                             [--db OTHER.h5] [--server-mode disk]

Database: the MOSES quick set (100,000 molecules of bench/data.py's seeded sample, IDs "MOSES_<row>"), built from
their SMILES by `kestrel.build` (Morgan radius 2, 1024 bits) and kept as build/bench_serve/moses_quick_1024.h5.
Queries: 500 MOSES molecules outside the database (seed 5), sent round robin, so that answers are searched, not
recalled. Server: `kestrel serve` in its own process (memory mode). Clients: one process of asyncio tasks
speaking plain HTTP/1.1 on raw sockets (an HTTP library would spend more CPU than the server on 2 cores); every
answer is checked (status 200 and 10 hits), anything else counts as an error.
Figures per row: requests/s, latency p50/p95/p99/max (wall, from sending the request to reading the last byte of
the answer), errors (a "smiles" or "depict" answer must give every hit's SMILES), and the CPU seconds the server
and the client process used, with the load average of the machine (shared by other developers' builds and
tests) before and after. --db serves another database (Morgan radius 2; the queries stay the quick set's).
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import data  # noqa: E402
from data import cpu_model  # noqa: E402

DB_DIR = ROOT / "build" / "bench_serve"
RESULTS = ROOT / "bench" / "results"


def env_with_package() -> dict:
    env = dict(os.environ)
    paths = [str(ROOT / "python")]
    if os.environ.get("KESTREL_BUILD_DIR"):
        paths.append(str(ROOT / os.environ["KESTREL_BUILD_DIR"]))
    env["PYTHONPATH"] = os.pathsep.join(paths + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    return env


def make_database(bits: int, build: bool = True) -> tuple[Path, list[str]]:
    """The quick-set database (built once unless build is False) and query SMILES from outside it."""
    smiles = data.read_moses_smiles()
    rows = data.select_rows(len(smiles), data.QUICK_SIZE)
    inside = np.zeros(len(smiles), bool)
    inside[rows] = True
    outside = np.flatnonzero(~inside)
    q = np.random.default_rng(5).choice(outside, size=500, replace=False)
    queries = [smiles[i] for i in q.tolist()]
    path = DB_DIR / f"moses_quick_{bits}.h5"
    if build and not path.exists():
        DB_DIR.mkdir(parents=True, exist_ok=True)
        code = ("import sys, kestrel, json; pairs = json.load(sys.stdin); "
                f"print(kestrel.build([tuple(p) for p in pairs], {str(path)!r}, bits={bits}, jobs=2, progress=False, "
                "verbose=False))")
        pairs = [[f"MOSES_{r}", smiles[r]] for r in rows.tolist()]
        t0 = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], input=json.dumps(pairs), text=True, check=True,
                       env=env_with_package())
        print(f"[serve] built {path.name} in {time.perf_counter() - t0:.0f} s", flush=True)
    return path, queries


def popcount_level() -> str:
    flags = ""
    for line in open("/proc/cpuinfo"):
        if line.startswith("flags"):
            flags = line
            break
    have = [f for f in ("avx512_vpopcntdq", "avx512f", "avx2", "popcnt") if f" {f}" in flags]
    return "CPU flags: " + (", ".join(have) or "none of avx512_vpopcntdq/avx512f/avx2/popcnt")


def proc_cpu(pid: int) -> float:
    """User + system CPU seconds of a process, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---- the client ----

MODES = {"smiles": {}, "ids": {"with_smiles": False}, "depict": {"depict": True}}


async def one_client(host, port, queries, start, mode, stop_at, count_from, lat, errors):
    reader, writer = await asyncio.open_connection(host, port)
    i = start
    try:
        while time.perf_counter() < stop_at:
            body = json.dumps({"smiles": queries[i % len(queries)], "threshold": 0.0, "k": 10,
                               **MODES[mode]}).encode()
            i += 1
            req = (f"POST /api/search HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n").encode() + body
            t0 = time.perf_counter()
            writer.write(req)
            head = await reader.readuntil(b"\r\n\r\n")
            status = int(head.split(b" ", 2)[1])
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            payload = await reader.readexactly(length)
            t1 = time.perf_counter()
            if t0 < count_from:
                continue  # warm-up
            lat.append(t1 - t0)
            if status != 200:
                errors.append(status)
                continue
            answer = json.loads(payload)
            if answer["count"] != 10:
                errors.append("count")
            elif mode != "ids" and not all(h.get("smiles") for h in answer["hits"]):
                errors.append("no SMILES")  # a SMILES request answered without them
    except (OSError, asyncio.IncompleteReadError, ValueError) as e:
        errors.append(repr(e))
    finally:
        writer.close()


async def load(host, port, queries, clients, mode, seconds, warmup):
    lat: list[float] = []
    errors: list = []
    t0 = time.perf_counter()
    count_from = t0 + warmup
    stop_at = count_from + seconds
    await asyncio.gather(*[one_client(host, port, queries, c * 37, mode, stop_at, count_from, lat, errors)
                           for c in range(clients)])
    return lat, errors, time.perf_counter() - count_from


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--clients", default="1,10,100", help="client counts of the page-less request with SMILES")
    ap.add_argument("--ids-clients", default="1,10,100",
                    help="client counts also run with with_smiles=false ('' for none)")
    ap.add_argument("--depict-clients", default="10", help="client counts also run with depict=true ('' for none)")
    ap.add_argument("--seconds", type=float, default=15.0)
    ap.add_argument("--warmup", type=float, default=2.0)
    ap.add_argument("--bits", type=int, default=1024)
    ap.add_argument("--threads", type=int, default=None, help="server's search threads (default: its own)")
    ap.add_argument("--tag", default="serve_load")
    ap.add_argument("--db", default=None,
                    help="serve this database instead of the quick set (queries: still the quick set's outside "
                         "molecules; its fingerprint must be Morgan radius 2 of --bits bits)")
    ap.add_argument("--server-mode", default="memory", choices=["memory", "disk"])
    args = ap.parse_args()

    db, queries = make_database(args.bits, build=not args.db)
    if args.db:
        db = Path(args.db)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    cmd = [sys.executable, "-m", "kestrel", "serve", str(db), "--port", str(port), "--mode", args.server_mode]
    if args.threads:
        cmd += ["--threads", str(args.threads)]
    server = subprocess.Popen(cmd, env=env_with_package(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)
    try:
        for _ in range(600):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if server.poll() is not None:
                    raise SystemExit(f"the server stopped: {server.stderr.read()}")
                time.sleep(0.1)
        runs = [(n, "smiles") for n in map(int, filter(None, args.clients.split(",")))]
        runs += [(n, "ids") for n in map(int, filter(None, args.ids_clients.split(",")))]
        runs += [(n, "depict") for n in map(int, filter(None, args.depict_clients.split(",")))]
        rows = []
        load_before = os.getloadavg()
        for clients, mode in runs:
            s0, c0, l0 = proc_cpu(server.pid), time.process_time(), os.getloadavg()[0]
            lat, errors, wall = asyncio.run(load("127.0.0.1", port, queries, clients, mode, args.seconds,
                                                 args.warmup))
            s1, c1 = proc_cpu(server.pid), time.process_time()
            ms = np.array(lat) * 1e3
            row = {"clients": clients, "mode": mode, "requests": len(lat), "seconds": wall,
                   "rps": len(lat) / wall, "p50_ms": float(np.percentile(ms, 50)),
                   "p95_ms": float(np.percentile(ms, 95)), "p99_ms": float(np.percentile(ms, 99)),
                   "max_ms": float(ms.max()), "errors": len(errors), "error_kinds": sorted(set(map(str, errors)))[:5],
                   "server_cpu_s": s1 - s0, "client_cpu_s": c1 - c0, "load_1min": l0}
            rows.append(row)
            print(f"[serve] {clients:4d} clients {mode:6s}: {row['rps']:8.1f} req/s  "
                  f"p50 {row['p50_ms']:7.2f} ms  p99 {row['p99_ms']:7.2f} ms  errors {row['errors']}  "
                  f"server CPU {row['server_cpu_s']:.1f} s, client CPU {row['client_cpu_s']:.1f} s  "
                  f"(load {l0:.1f})", flush=True)
        load_after = os.getloadavg()
    finally:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
    write(args, rows, load_before, load_after, len(queries), db)
    return 1 if any(r["errors"] for r in rows) else 0


def kernel_level() -> str:
    """The popcount kernels the server's kestrelLib runs (KESTREL_KERNEL_LEVEL, when set, forces them)."""
    out = subprocess.run([sys.executable, "-c", "import kestrelLib; print(kestrelLib.kernel_level())"],
                         capture_output=True, text=True, env=env_with_package())
    level = out.stdout.strip() or "unknown"
    forced = os.environ.get("KESTREL_KERNEL_LEVEL")
    return level + (f" (forced by KESTREL_KERNEL_LEVEL={forced})" if forced else "")


def write(args, rows, load_before, load_after, nq, db):
    RESULTS.mkdir(parents=True, exist_ok=True)
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    what = (f"{db.name}" if args.db else
            f"MOSES quick set ({data.QUICK_SIZE:,} molecules, Morgan radius 2, {args.bits} bits)")
    head = [
        f"# Search server under load: single-SMILES top-10 searches, {what}",
        "",
        f"- Machine: {cpu_model()}, {os.cpu_count()} cores, {popcount_level()}, kernels {kernel_level()}; "
        f"shared with other developers' "
        f"work: load average (1, 5, 15 min) {load_before[0]:.1f} / {load_before[1]:.1f} / {load_before[2]:.1f} "
        f"before the run, {load_after[0]:.1f} / {load_after[1]:.1f} / {load_after[2]:.1f} after; "
        f"finished {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, source at {commit}; server and client "
        f"ran at nice {os.nice(0)}.",
        f"- Server: `kestrel serve DB --mode {args.server_mode}`"
        f"{' --threads ' + str(args.threads) if args.threads else ''} "
        f"(uvicorn, one process; searches in a thread pool). Client: one process, asyncio tasks on raw HTTP/1.1 "
        f"keep-alive sockets, on the same 2 cores as the server.",
        f"- Request: POST /api/search {{smiles, threshold: 0, k: 10}}; {nq} query molecules from outside the "
        f"database, round robin. {args.warmup:.0f} s warm-up, then {args.seconds:.0f} s measured per row. "
        f"Latency: wall time from sending to the last byte of the answer. Error: anything but 200 with 10 hits "
        f"(with a SMILES for each hit unless the request kind is ids).",
        "- request kind: smiles = the API's default answer (ID, score and the stored SMILES of each hit); ids = "
        "`with_smiles: false` (ID and score only, no SMILES look-up in the database); depict = the page's request "
        "(SMILES, and SVG drawings of the query and of the 10 hits with shared atoms marked; drawings of hits "
        "already drawn are reused).",
        "",
        "| clients | request kind | requests/s | p50 ms | p95 ms | p99 ms | max ms | errors | requests | server CPU s | "
        "client CPU s | load (1 min) |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        head.append(f"| {r['clients']} | {r['mode']} | {r['rps']:.1f} | {r['p50_ms']:.2f} | "
                    f"{r['p95_ms']:.2f} | {r['p99_ms']:.2f} | {r['max_ms']:.1f} | {r['errors']} | "
                    f"{r['requests']} | {r['server_cpu_s']:.1f} | {r['client_cpu_s']:.1f} | {r['load_1min']:.1f} |")
    text = "\n".join(head) + "\n"
    (RESULTS / f"{args.tag}.md").write_text(text)
    (RESULTS / f"{args.tag}.json").write_text(json.dumps({"rows": rows, "cpu": cpu_model(),
                                                           "load_before": load_before, "load_after": load_after,
                                                           "commit": commit}, indent=1))
    print(text)


if __name__ == "__main__":
    sys.exit(main())
