"""`kestrel serve --watch` in a real process while other processes write the file: every request answered,
each answer from one state of the database, the server moving on to each new state; a rebuild and a damaged
file under a running server; the command line's --watch and --wait."""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

kestrel = pytest.importorskip("kestrel")
pytest.importorskip("fastapi")
httpx = pytest.importorskip("httpx")
from test_live_refresh import child_env, molecules  # noqa: E402

# The server process.
SERVER = """
import sys
from kestrel.cli import main
sys.exit(main(sys.argv[1:]))
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_smi(path, mols):
    with open(path, "w") as f:
        f.writelines(f"{smiles} {mol_id}\n" for mol_id, smiles in mols)
    return str(path)


class Server:
    def __init__(self, db, *args):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER, "serve", str(db), "--port", str(self.port),
                                      *args], env=child_env(), stderr=subprocess.PIPE, text=True)
        self.err = ""

    def __enter__(self):
        end = time.monotonic() + 120
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise AssertionError(f"the server stopped: {self.proc.stderr.read()}")
            try:
                httpx.get(self.url + "/api/info", timeout=5)
                return self
            except httpx.TransportError:
                time.sleep(0.1)
        raise AssertionError("the server did not answer")

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            _, self.err = self.proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, self.err = self.proc.communicate()

    def count(self):
        return httpx.get(self.url + "/api/info", timeout=30).json()["molecules"]

    def all_ids(self, smiles):
        """The IDs of every hit at threshold 0: every molecule of the database the request was answered from."""
        r = httpx.post(self.url + "/api/search", json={"smiles": smiles, "threshold": 0.0, "with_smiles": False},
                       timeout=60)
        assert r.status_code == 200, r.text
        body = r.json()
        assert not body["truncated"]
        return {h["id"] for h in body["hits"]}

    def wait_for_count(self, n, limit=60):
        """Seconds until /api/info says n (a generous limit: the time is reported, not asserted)."""
        start = time.monotonic()
        while self.count() != n:
            assert time.monotonic() - start < limit, f"the server never showed {n} molecules"
            time.sleep(0.02)
        return time.monotonic() - start


@pytest.fixture
def base(tmp_path):
    path = str(tmp_path / "db.h5")
    kestrel.build(molecules(0, 30), path, bits=1024, jobs=1, progress=False, verbose=False)
    return path


def test_twenty_adds_under_a_watching_server(base, tmp_path):
    """Requests stream in while another process adds two molecules 20 times: no request fails, every answer
    holds exactly the molecules of one committed state (never a mix), and the states only move forward."""
    batches = [molecules(30 + 2 * i, 32 + 2 * i) for i in range(20)]
    states = [{m for m, _ in molecules(0, 30)}]
    for b in batches:
        states.append(states[-1] | {m for m, _ in b})
    files = [write_smi(tmp_path / f"add{i}.smi", b) for i, b in enumerate(batches)]
    queries = [s for _, s in molecules(0, 5)]
    failures, seen = [], [[] for _ in range(3)]
    stop = threading.Event()

    def client(k):
        n = 0
        while not stop.is_set():
            try:
                ids = server.all_ids(queries[n % len(queries)])
                seen[k].append(states.index(ids) if ids in states else ("mix", len(ids)))
                n += 1
            except Exception as e:  # noqa: BLE001 - every failure is one
                failures.append(repr(e))

    with Server(base, "--watch", "0.2") as server:
        clients = [threading.Thread(target=client, args=(k,)) for k in range(3)]
        for c in clients:
            c.start()
        try:
            for f in files:
                r = subprocess.run([sys.executable, "-m", "kestrel", "add", base, f, "-q", "--wait", "60"],
                                   env=child_env(), capture_output=True, text=True)
                assert r.returncode == 0, r.stderr
            seconds = server.wait_for_count(len(states[-1]))
            print(f"the last commit was served after {seconds:.3f} s")
            time.sleep(0.3)
        finally:
            stop.set()
            for c in clients:
                c.join()
        assert server.all_ids(queries[0]) == states[-1]
    assert failures == []
    for answers in seen:
        assert answers and all(isinstance(j, int) for j in answers), answers
        assert answers == sorted(answers)  # forward only
    assert max(max(a) for a in seen) == len(states) - 1
    assert len({j for a in seen for j in a}) > 2  # the server moved through states while answering
    assert "Traceback" not in server.err


def test_a_rebuild_and_a_damaged_file_under_a_watching_server(base, tmp_path):
    """`kestrel build --force` replaces a file a memory-mode server serves (it holds no lock) and the server
    moves to the new file; a file that cannot be read is reported and the old database keeps serving."""
    new = molecules(100, 112)
    source = write_smi(tmp_path / "new.smi", new)
    with Server(base, "--watch", "0.2") as server:
        assert server.count() == 30
        r = subprocess.run([sys.executable, "-m", "kestrel", "build", source, "-o", base, "--force", "-q"],
                           env=child_env(), capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        server.wait_for_count(len(new))
        assert server.all_ids(new[0][1]) == {m for m, _ in new}
        # a damaged file renamed into place: refused, logged, the loaded database goes on answering
        good = str(tmp_path / "good.h5")
        shutil.copy(base, good)
        damaged = str(tmp_path / "damaged.h5")
        with open(damaged, "wb") as f:
            f.write(b"not a database" * 100)
        os.replace(damaged, base)
        time.sleep(1.0)
        assert server.all_ids(new[0][1]) == {m for m, _ in new}
        assert server.count() == len(new)
        # and a good file again is served
        kestrel.build(molecules(0, 7), good, bits=1024, jobs=1, progress=False, verbose=False, overwrite=True)
        os.replace(good, base)
        server.wait_for_count(7)
    assert "cannot reload" in server.err and "not an HDF5 file" in server.err
    assert server.err.count("cannot reload") == 1  # once, not at every check
    assert "Traceback" not in server.err


@pytest.mark.parametrize("args, needle", [
    (["serve", "DB", "--watch", "0"], "--watch must be above 0 seconds"),
    (["serve", "DB", "--wait", "-1"], "--wait must be 0 or more seconds"),
    (["search", "DB", "CCO", "--wait", "-1"], "must be 0 or more seconds"),
    (["add", "DB", "x.smi", "--wait", "soon"], "not a number of seconds"),
    (["info", "DB", "--wait", "nan"], "must be 0 or more seconds"),
])
def test_bad_watch_and_wait_options(base, args, needle):
    r = subprocess.run([sys.executable, "-m", "kestrel", *[base if a == "DB" else a for a in args]],
                       env=child_env(), capture_output=True, text=True, timeout=120)
    assert r.returncode != 0
    assert needle in r.stderr and "Traceback" not in r.stderr


def test_search_and_info_wait_for_a_writer(base):
    """The command line's readers wait (--wait) for a writer to finish instead of failing at once."""
    holder = subprocess.Popen([sys.executable, "-c", "import sys, kestrelLib; s = kestrelLib.FingerprintStore("
                               "sys.argv[1], mode='a'); print('holding', flush=True); sys.stdin.readline(); "
                               "s.set_info('after the wait'); s.close()", base],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=child_env())
    with holder:
        _info_waits(base, holder)


def _info_waits(base, holder):
    try:
        assert holder.stdout.readline().strip() == "holding"
        refused = subprocess.run([sys.executable, "-m", "kestrel", "info", base, "--wait", "0"], env=child_env(),
                                 capture_output=True, text=True)
        assert refused.returncode == 1 and "another process is writing it" in refused.stderr
        waiting = subprocess.Popen([sys.executable, "-m", "kestrel", "info", base, "--wait", "120"],
                                   env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(6)  # longer than the default wait: only the 120 s asked for lets it through
        holder.stdin.write("\n")
        holder.stdin.flush()
        out, err = waiting.communicate(timeout=120)
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.wait()
    assert waiting.returncode == 0, err
    assert "after the wait" in out
