"""Kills the `kestrel` command's writes and checks what survives: the machinery the kill tests
(tests/test_kill_cli.py) and the kill table (bench/kill_matrix.py) share.

Commands, each run in a child process of its own (`python -m kestrel ...`; in the injected modes the same
CLI under the step-counting shim), in a session of its own so that a kill reaches it and whatever it started,
on small inputs made from the MOSES fixture tests/data/moses_300.smi:
  build        `kestrel build SRC -o NEW.h5` (no file there before)
  build-over   `kestrel build SRC -o DB.h5` over an existing database (with --force when the CLI has it)
  add          `kestrel add DB.h5 ADD.smi` (new molecules)
  update       `kestrel update DB.h5 UPD.smi` (new SMILES for stored IDs, some with the same fingerprint, and a
               few new IDs)
  delete       `kestrel delete DB.h5 --ids IDS.txt` (one stored molecule in ten, and two IDs not stored)
  build-hot    (injected modes) `kestrel build SRC -o DB.h5` run to its end over a database that a killed
               `kestrel update` left with a hot journal

Kills: from outside (run_external: SIGKILL at a given time), or right after a chosen durable step of one store
call (run_injected: KESTREL_FAULT_KILL_AFTER_WRITE, alone or with KESTREL_FAULT_POWER_CUT=drop|prefix|garble).

After every run: recover by opening the file as a reader does (a hot journal is rolled back), then read it
with h5py (not our code) and search it with the package, memory and disk engines:
  state        before / after: the molecules (ID, SMILES, fingerprint as h5py reads them) are exactly those
               before / after the command; third: anything else (a partial build, an update half applied);
               error: the file cannot be opened by the package, or read by h5py, after recovery.
  lost         molecules stored before the command that are gone or changed (except into their new value by
               an update). For a build: the old file's molecules when the target is neither the old file nor
               the complete new one.
  wrong        molecules present whose SMILES or fingerprint is neither their old nor their new value.
  hidden       rows of "MoleculeDataTable" that a search by their own fingerprint at threshold 1.0 does not
               return (memory or disk engine).
  ghost        a search hit at 1.0 that names an ID whose stored fingerprint is not the query.
  by-id        stored molecules whose SMILES the package's look-up by ID does not give back.
  leftover     files left in the folder after the recovery (and, for a build, after a later build of the same
               target: a dead builder's temporary files must be gone by then): journals, temporary databases.
  hot          runs that left a hot journal (which the recovering open must remove).
The expected "after" is computed from the inputs with RDKit, not from a run, so a command that writes the wrong
thing without any kill shows up in the first line ("reference run").
"""
from __future__ import annotations

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
FIXTURE = ROOT / "tests" / "data" / "moses_300.smi"
_build = os.environ.get("KESTREL_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.abspath(_build))
    sys.path.insert(0, str(ROOT / "python"))

import h5py  # noqa: E402

MODES = ("external", "kill", "drop", "prefix", "garble")
COMMANDS = ("build", "build-over", "add", "update", "delete")
BITS = 2048
RADIUS = 2
CHILD_TIMEOUT = 600

# ---- inputs ------------------------------------------------------------------------------------------------


def fixture_smiles() -> List[str]:
    """The fixture's SMILES that RDKit reads, each once, in file order."""
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    out, seen = [], set()
    for line in FIXTURE.read_text().splitlines()[1:]:
        f = line.split()
        if len(f) == 2 and f[0] not in seen and Chem.MolFromSmiles(f[0]) is not None:
            seen.add(f[0])
            out.append(f[0])
    return out


def pair_molecules(count: int, seed: int) -> List[str]:
    """`count` distinct MOSES-like molecules: two fixture molecules written as one disconnected SMILES (a salt
    or mixture, as real files hold), chosen by a seeded generator."""
    base = fixture_smiles()
    rng = random.Random(seed)
    out, seen = [], set()
    while len(out) < count:
        a, b = rng.sample(range(len(base)), 2)
        smi = f"{base[a]}.{base[b]}"
        if smi not in seen:
            seen.add(smi)
            out.append(smi)
    return out


def other_spelling(smiles: str, rng: random.Random) -> Optional[str]:
    """The same molecule written another way (same fingerprint, other text), or None. Seeded: the inputs are
    the same on every run."""
    from rdkit import Chem

    for s in Chem.MolToRandomSmilesVect(Chem.MolFromSmiles(smiles), 20, randomSeed=rng.randrange(1 << 30)):
        if s != smiles and len(s) < 1000:
            return s
    return None


Molecules = Dict[str, Tuple[str, bytes]]  # ID -> (SMILES, packed fingerprint bytes)


def fingerprints(pairs: List[Tuple[str, str]]) -> Molecules:
    """RDKit's own Morgan fingerprints (radius 2, 2048 bits: what the database records) of (ID, SMILES)."""
    from rdkit import Chem
    from rdkit.Chem import rdFingerprintGenerator

    gen = rdFingerprintGenerator.GetMorganGenerator(radius=RADIUS, fpSize=BITS)
    out = {}
    for mid, smi in pairs:
        bits = gen.GetFingerprintAsNumPy(Chem.MolFromSmiles(smi)).astype(np.uint8)
        out[mid] = (smi, np.packbits(bits).tobytes())
    return out


@dataclass
class Inputs:
    folder: Path
    base_smi: Path      # the database every add, update and build-over starts from
    base_db: Path
    add_smi: Path
    update_smi: Path
    build_smi: Path     # the source of build and build-over
    tiny_smi: Path      # the later build that must clean a dead builder's leftovers
    base: Molecules
    after_add: Molecules
    after_update: Molecules
    after_build: Molecules
    delete_ids: Path    # the IDs `kestrel delete` is given, one a line
    after_delete: Molecules


def write_smi(path: Path, pairs: List[Tuple[str, str]]) -> Path:
    with open(path, "w") as f:
        f.write("smiles id\n")
        for mid, smi in pairs:
            f.write(f"{smi} {mid}\n")
    return path


def make_inputs(folder: Path, base: int = 1500, add: int = 500, update: int = 200, seed: int = 7) -> Inputs:
    """The base database (built once with the CLI and checked), and the inputs of each command."""
    folder.mkdir(parents=True, exist_ok=True)
    new_ids = min(10, update // 10)
    total = base + add + update + new_ids + base
    mols = pair_molecules(total, seed)
    rng = random.Random(seed + 1)
    base_pairs = [(f"K{i}", mols[i]) for i in range(base)]
    add_pairs = [(f"A{i}", mols[base + i]) for i in range(add)]
    # Updates: most stored IDs get another molecule; one in ten the same molecule spelt another way (same
    # fingerprint, new SMILES text); a few IDs are new, which update appends.
    upd_pairs = []
    for j, i in enumerate(rng.sample(range(base), update)):
        if j % 10 == 0:
            alt = other_spelling(base_pairs[i][1], rng)
            if alt is not None:
                upd_pairs.append((f"K{i}", alt))
                continue
        upd_pairs.append((f"K{i}", mols[base + add + j]))
    upd_pairs += [(f"U{j}", mols[base + add + update + j]) for j in range(new_ids)]
    build_pairs = [(f"B{i}", mols[base + add + update + new_ids + i]) for i in range(base)]
    tiny_pairs = [(f"T{i}", mols[i]) for i in range(3)]

    fp = fingerprints(base_pairs + add_pairs + build_pairs)
    fp_upd = fingerprints(upd_pairs)  # the same IDs as the base: kept apart
    ins = Inputs(folder=folder,
                 base_smi=write_smi(folder / "base.smi", base_pairs),
                 base_db=folder / "base.h5",
                 add_smi=write_smi(folder / "add.smi", add_pairs),
                 update_smi=write_smi(folder / "update.smi", upd_pairs),
                 build_smi=write_smi(folder / "build.smi", build_pairs),
                 tiny_smi=write_smi(folder / "tiny.smi", tiny_pairs),
                 base={m: fp[m] for m, _ in base_pairs},
                 after_add={}, after_update={}, after_build={m: fp[m] for m, _ in build_pairs},
                 delete_ids=folder / "delete.txt", after_delete={})
    ins.after_add = dict(ins.base)
    ins.after_add.update({m: fp[m] for m, _ in add_pairs})
    ins.after_update = dict(ins.base)
    ins.after_update.update(fp_upd)
    # its own draw, so that the other inputs stay those of earlier runs with the same seed
    gone = set(random.Random(seed + 2).sample(sorted(ins.base), max(1, base // 10)))
    ins.delete_ids.write_text("\n".join(sorted(gone) + ["X0", "", "X1"]) + "\n")
    ins.after_delete = {m: v for m, v in ins.base.items() if m not in gone}
    r = run_cli(["build", ins.base_smi, "-o", ins.base_db, "--jobs", "1", "--quiet"])
    if r.returncode != 0:
        raise RuntimeError(f"building the base database failed: {r.stderr[-2000:]}")
    got = read_molecules(ins.base_db)
    if got.molecules != ins.base:
        raise RuntimeError("the base database does not hold the base molecules as h5py reads them")
    for name in ("base.h5.rejects.tsv",):
        if (folder / name).exists():
            raise RuntimeError(f"the base build rejected molecules: {(folder / name).read_text()[:500]}")
    return ins


# ---- running the CLI ---------------------------------------------------------------------------------------

def child_env(extra: Optional[Dict[str, str]] = None) -> Dict[str, str]:
    """This environment without fault switches, with the package and module under test first on the path."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("KESTREL_FAULT_") and k not in ("KESTREL_JOURNAL", "KESTREL_JOURNAL_SPILL_BYTES")}
    paths = [str(ROOT / "python")]
    if os.environ.get("KESTREL_BUILD_DIR"):
        paths.append(os.path.abspath(os.environ["KESTREL_BUILD_DIR"]))
    env["PYTHONPATH"] = os.pathsep.join(paths + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    env.update(extra or {})
    return env


def cli_args(args) -> List[str]:
    return [sys.executable, "-m", "kestrel", *map(str, args)]


# The CLI's own main() in a child, with every store call counted: the calls that write (constructor, module
# functions, store methods) are wrapped so that the durable steps each takes are known, and so that the fault
# switch KESTREL_FAULT_KILL_AFTER_WRITE can be set for one chosen call alone (the driver restarts its step
# count at every call, so a plain k could never reach a short call after a long one). KILL_MATRIX_CALL=NAME#m
# and KILL_MATRIX_STEP=j: kill after step j of the m-th call of NAME (calls are named, not numbered: the
# package flushes the native output a varying number of times); KILL_MATRIX_REPORT=FILE: the calls and their
# step counts as JSON, written at exit.
SHIM = r"""
import atexit, functools, json, os, sys
import kestrelLib
target = os.environ.pop("KILL_MATRIX_CALL", "")
step = os.environ.pop("KILL_MATRIX_STEP", "")
report = os.environ.pop("KILL_MATRIX_REPORT", "")
calls = []
seen = {}

span = []  # [index of the write span's call, steps at its start] while one is open

def wrap(name, fn):
    @functools.wraps(fn)
    def inner(*a, **kw):
        if span:  # inside a write span: its steps are the span's, counted from its begin as the driver does
            return fn(*a, **kw)
        calls.append([name, 0])
        n = len(calls)
        seen[name] = seen.get(name, 0) + 1
        if f"{name}#{seen[name]}" == target:
            os.environ["KESTREL_FAULT_KILL_AFTER_WRITE"] = step
        s0 = kestrelLib._durable_steps()
        try:
            return fn(*a, **kw)
        finally:
            calls[n - 1][1] = kestrelLib._durable_steps() - s0
            os.environ.pop("KESTREL_FAULT_KILL_AFTER_WRITE", None)
    return inner

store = kestrelLib.FingerprintStore
store.__init__ = wrap("open", store.__init__)
for name in dir(store):
    attr = getattr(store, name)
    if not name.startswith("_") and callable(attr):
        setattr(store, name, wrap(name, attr))
for name in dir(kestrelLib):
    attr = getattr(kestrelLib, name)
    if not name.startswith("_") and callable(attr) and not isinstance(attr, type):
        setattr(kestrelLib, name, wrap(name, attr))
# add and update run their store calls in one write span (one transaction): the driver counts the steps of
# the span from its begin, so the span is one call here.
if hasattr(kestrelLib, "_begin_write"):
    begin_write, end_write = kestrelLib._begin_write, kestrelLib._end_write

    def span_begin(*a, **kw):
        calls.append(["write_span", 0])
        seen["write_span"] = seen.get("write_span", 0) + 1
        if f"write_span#{seen['write_span']}" == target:
            os.environ["KESTREL_FAULT_KILL_AFTER_WRITE"] = step
        span[:] = [len(calls) - 1, kestrelLib._durable_steps()]
        try:
            return begin_write(*a, **kw)
        except BaseException:
            span.clear()
            raise

    def span_end(*a, **kw):
        try:
            return end_write(*a, **kw)
        finally:
            if span:
                calls[span[0]][1] = kestrelLib._durable_steps() - span[1]
                span.clear()
            os.environ.pop("KESTREL_FAULT_KILL_AFTER_WRITE", None)

    kestrelLib._begin_write, kestrelLib._end_write = span_begin, span_end
if report:
    atexit.register(lambda: open(report, "w").write(json.dumps(calls)))
import kestrel.cli
sys.exit(kestrel.cli.main(sys.argv[1:]))
"""


def shim_args(args) -> List[str]:
    return [sys.executable, "-c", SHIM, *map(str, args)]


def run_cli(args, extra_env: Optional[Dict[str, str]] = None, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run(cli_args(args), capture_output=True, text=True, env=child_env(extra_env), cwd=cwd,
                          timeout=CHILD_TIMEOUT)


_force: Optional[bool] = None


def build_force_flag() -> List[str]:
    """["--force"] when `kestrel build` asks for it to replace an existing database, else []."""
    global _force
    if _force is None:
        _force = "--force" in run_cli(["build", "--help"]).stdout
    return ["--force"] if _force else []


@dataclass
class Run:
    status: int                 # the child's wait status
    seconds: float
    killed: bool                # ended by SIGKILL (ours or its own)
    stderr: str


def start_and_kill(args, extra_env=None, kill_after: Optional[float] = None, shim: bool = False) -> Run:
    """Runs the CLI (`python -m kestrel`, or its main() under the step-counting shim); with `kill_after`,
    sends SIGKILL from here after that many seconds (if it still runs). Whatever the child started
    (fingerprinting workers) is killed with it afterwards, so nothing lingers."""
    err = tempfile.TemporaryFile()
    t0 = time.perf_counter()
    p = subprocess.Popen((shim_args if shim else cli_args)(args), stdout=subprocess.DEVNULL, stderr=err,
                         env=child_env(extra_env), start_new_session=True)
    try:
        if kill_after is not None:
            try:
                p.wait(timeout=kill_after)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
        p.wait(timeout=CHILD_TIMEOUT)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        try:
            os.killpg(p.pid, signal.SIGKILL)  # the session's other processes, if any are left
        except ProcessLookupError:
            pass
    seconds = time.perf_counter() - t0
    err.seek(0)
    text = err.read().decode("utf-8", "replace")
    err.close()
    return Run(p.returncode, seconds, p.returncode == -signal.SIGKILL, text)


# ---- reading a database ------------------------------------------------------------------------------------

@dataclass
class Content:
    molecules: Molecules = field(default_factory=dict)
    rows: int = 0
    bad_rows: List[str] = field(default_factory=list)  # rows whose record disagrees with the row


def _record_fp(words: np.ndarray, mol_id_offset: int, fp_words: int) -> bytes:
    """Packed fingerprint bytes (bit j = character j, most significant bit first) of one compact record: word k
    of the fingerprint holds characters 64k..64k+63, character 64k in bit 63, so the words' big-endian bytes
    are the packed bytes."""
    return words[mol_id_offset:mol_id_offset + fp_words].astype(">u8").tobytes()


def read_molecules(path: Path) -> Content:
    """Every row of "MoleculeDataTable" with the fingerprint of its record, as h5py reads them. Raises when
    h5py cannot read the file or its structure."""
    out = Content()
    with h5py.File(path, "r") as f:
        a = f.attrs
        cfp, off, nfp, pc_index = int(a["CFPSize"]), int(a["molIdOffset"]), int(a["fpSize"]), int(a["CFPPopCountIndex"])
        table = f["MoleculeDataTable"][()]
        out.rows = len(table)
        bins: Dict[int, np.ndarray] = {}
        for row in table:
            mid = bytes(row["ID"]).split(b"\0")[0].decode("utf-8", "replace")
            smi = bytes(row["SMILES"]).split(b"\0")[0].decode("utf-8", "replace")
            pc, idx = int(row["popcount"]), int(row["fpIndex"])
            if pc not in bins:
                name = f"popCountBins/popCountBin_{pc}/cfpData"
                bins[pc] = f[name][()] if name in f else np.zeros(0, np.uint64)
            data = bins[pc]
            # fpIndex is the word position of the row's record in its bin's "cfpData"
            ok = 0 <= idx and idx % cfp == 0 and idx + cfp <= len(data)
            rec = data[idx:idx + cfp] if ok else None
            why = None
            if rec is None:
                why = "no record"
            else:
                rec_id = rec[:off].astype("<u8").tobytes().split(b"\0")[0].decode("utf-8", "replace")
                fpb = _record_fp(rec, off, nfp)
                ones = int(np.unpackbits(np.frombuffer(fpb, np.uint8)).sum())
                if rec_id != mid:
                    why = f"record holds ID {rec_id!r}"
                elif ones != pc or int(rec[pc_index]) != pc:
                    why = f"record popcount {int(rec[pc_index])}, {ones} bits set, row says {pc}"
            if why is not None or mid in out.molecules:
                out.bad_rows.append(f"{mid}: {why or 'ID stored twice'}")
                out.molecules[mid] = (smi, b"")
                continue
            out.molecules[mid] = (smi, fpb[:BITS // 8])
    return out


def search_check(path: Path, content: Content) -> Tuple[Dict[str, int], List[str]]:
    """Searches every stored fingerprint at 1.0 with the package's memory and disk engines. Returns the counts
    hidden (rows not found by their own fingerprint), ghost (hits whose stored fingerprint is not the query),
    by-id (IDs whose SMILES look-up is wrong), and examples."""
    import kestrel

    ids = [m for m, (_, fp) in content.molecules.items() if fp]
    fps = np.stack([np.unpackbits(np.frombuffer(content.molecules[m][1], np.uint8)).astype(bool)
                    for m in ids]) if ids else np.zeros((0, BITS), bool)
    counts = {"hidden": 0, "ghost": 0, "by-id": 0}
    examples: List[str] = []
    hidden: set = set()
    for mode in ("memory", "disk"):
        with kestrel.open(path, mode=mode, verbose=False) as db:
            results = db.search_many(fps, threshold=1.0) if ids else []
            for mid, fpb, res in zip(ids, fps, results):
                found = set(res["id"].tolist())
                if mid not in found:
                    hidden.add(mid)
                    if len(examples) < 3:
                        examples.append(f"{mid} not found by its own fingerprint ({mode})")
                for hit in found - {mid}:
                    other = content.molecules.get(hit)
                    if other is None or other[1] != content.molecules[mid][1]:
                        counts["ghost"] += 1
                        if len(examples) < 6:
                            examples.append(f"search by {mid}'s fingerprint answers {hit} ({mode})")
            if mode == "memory":
                names = list(content.molecules)
                got = db.smiles_for(names)
                for mid, smi in zip(names, got):
                    if smi != content.molecules[mid][0]:
                        counts["by-id"] += 1
                        if len(examples) < 6:
                            examples.append(f"{mid} by ID gives {smi[:40]!r}")
    counts["hidden"] = len(hidden)
    return counts, examples


def recover(path: Path) -> None:
    """Opens the file as a reader does: a hot journal is rolled back."""
    import kestrelLib

    kestrelLib.FingerprintStore(str(path), mode="r").close()


# ---- one case ----------------------------------------------------------------------------------------------

@dataclass
class Outcome:
    command: str
    mode: str
    where: str                      # kill time or step
    ran: str                        # "killed", "finished", "failed"
    state: str = ""                 # before / after / third / error
    lost: int = 0
    wrong: int = 0
    hidden: int = 0
    ghost: int = 0
    by_id: int = 0
    leftovers: List[str] = field(default_factory=list)
    hot: bool = False
    notes: List[str] = field(default_factory=list)
    seconds: float = 0.0            # the child's run time

    def problems(self) -> List[str]:
        out = []
        if self.state in ("third", "error"):
            out.append(f"state {self.state}")
        for name in ("lost", "wrong", "hidden", "ghost", "by_id"):
            if getattr(self, name):
                out.append(f"{getattr(self, name)} {name.replace('_', '-')}")
        if self.leftovers:
            out.append("leftover " + ", ".join(self.leftovers))
        return out

    def line(self) -> str:
        return (f"{self.command} {self.mode} {self.where}: {self.ran}, {self.state}"
                + ("; " + "; ".join(self.problems()) if self.problems() else "")
                + (" | " + " | ".join(self.notes[:4]) if self.notes else ""))


@dataclass
class Case:
    command: str
    work: Path
    target: Path
    args: List[str]
    before: Optional[Molecules]     # None: no file at the target before
    after: Molecules
    allowed: set                    # file names the folder may hold afterwards


def prepare(ins: Inputs, command: str, work: Path) -> Case:
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    db = work / "db.h5"
    if command == "build":
        target = work / "new.h5"
        return Case(command, work, target, ["build", ins.build_smi, "-o", target, "--jobs", "1", "--quiet"],
                    None, ins.after_build, {"new.h5", "new.h5.rejects.tsv"})
    shutil.copy(ins.base_db, db)
    allowed = {"db.h5", "db.h5.rejects.tsv"}
    if command in ("build-over", "build-hot"):
        return Case(command, work, db, ["build", ins.build_smi, "-o", db, "--jobs", "1", "--quiet",
                                        *build_force_flag()], ins.base, ins.after_build, allowed)
    if command == "delete":
        return Case(command, work, db, ["delete", db, "--ids", ins.delete_ids, "--quiet"], ins.base,
                    ins.after_delete, allowed)
    src = ins.add_smi if command == "add" else ins.update_smi
    after = ins.after_add if command == "add" else ins.after_update
    return Case(command, work, db, [command, db, src, "--jobs", "1", "--quiet"], ins.base, after, allowed)


def classify(case: Case, content: Optional[Content], out: Outcome) -> None:
    before, after = case.before, case.after
    got = content.molecules if content is not None else None
    if got is None:
        out.state = "before" if before is None else "error"
        if before is not None:
            out.lost = len(before)
        return
    if before is not None and got == before:
        out.state = "before"
    elif got == after:
        out.state = "after"
    else:
        out.state = "third"
    if case.command.startswith("build"):
        if out.state == "third" and before is not None:
            out.lost = sum(1 for m, v in before.items() if got.get(m) != v)
        if out.state == "third":
            out.wrong = sum(1 for m, v in got.items() if after.get(m) != v and (before or {}).get(m) != v)
        return
    for m, v in before.items():
        if got.get(m) not in (v, after.get(m)):
            out.lost += 1
    out.wrong = sum(1 for m, v in got.items() if v not in (before.get(m), after.get(m)))
    if case.command == "update" and out.state == "third":
        changed = [m for m in after if after[m] != before.get(m)]
        new = sum(1 for m in changed if got.get(m) == after[m])
        old = sum(1 for m in changed if got.get(m) == before.get(m))
        out.notes.append(f"update applied to {new} of {len(changed)} molecules, {old} as before")
    if case.command == "add" and out.state == "third":
        added = [m for m in after if m not in before]
        out.notes.append(f"{sum(1 for m in added if m in got)} of {len(added)} added molecules present")
    if case.command == "delete" and out.state == "third":
        gone = [m for m in before if m not in after]
        out.notes.append(f"{sum(1 for m in gone if m in got)} of {len(gone)} deleted molecules present")


def check(case: Case, out: Outcome, ins: Inputs) -> Outcome:
    """Recovers, reads and classifies the target; then looks for leftover files."""
    journal = Path(str(case.target) + "-journal")
    out.hot = journal.exists()
    content: Optional[Content] = None
    if case.target.exists():
        try:
            recover(case.target)
        except Exception as e:  # any failure to open is the finding
            out.state = "error"
            out.notes.append(f"open after the kill: {type(e).__name__}: {str(e)[:160]}")
        if out.state != "error":
            try:
                content = read_molecules(case.target)
            except Exception as e:
                out.state = "error"
                out.notes.append(f"h5py: {type(e).__name__}: {str(e)[:160]}")
        if content is not None and content.bad_rows:
            out.notes.append(f"{len(content.bad_rows)} rows disagree with their records: {content.bad_rows[0]}")
        if content is not None:
            try:
                counts, examples = search_check(case.target, content)
                out.hidden, out.ghost, out.by_id = counts["hidden"], counts["ghost"], counts["by-id"]
                out.notes.extend(examples)
            except Exception as e:
                out.state = "error"
                out.notes.append(f"search: {type(e).__name__}: {str(e)[:160]}")
    if out.state != "error":
        classify(case, content, out)
    elif case.before is not None:
        out.lost = len(case.before)
    if case.command.startswith("build"):
        # A later build of the same target must leave no temporary file of the killed one behind.
        r = run_cli(["build", ins.tiny_smi, "-o", case.target, "--jobs", "1", "--quiet", *build_force_flag()])
        if r.returncode != 0:
            out.notes.append(f"the later build failed: {r.stderr.strip()[-160:]}")
    out.leftovers = sorted(n for n in os.listdir(case.work) if n not in case.allowed)
    return out


def run_external(ins: Inputs, command: str, work: Path, kill_after: float) -> Outcome:
    case = prepare(ins, command, work)
    run = start_and_kill(case.args, kill_after=kill_after)
    ran = "killed" if run.killed else ("finished" if run.status == 0 else "failed")
    out = Outcome(command, "external", f"{kill_after:.2f}s", ran)
    if ran == "failed":
        out.notes.append(run.stderr.strip()[-200:])
    return check(case, out, ins)


Calls = List[Tuple[str, int]]  # (store call, durable steps it takes), in the order the command makes them


def locate(calls: Calls, k: int) -> Tuple[int, int]:
    """Step k of the whole command (1-based) as (call number, 1-based; step within that call)."""
    for i, (_, n) in enumerate(calls, start=1):
        if k <= n:
            return i, k
        k -= n
    raise ValueError("step past the command's last")


def fault_env(mode: str, calls: Calls, k: int) -> Dict[str, str]:
    call, step = locate(calls, k)
    name = calls[call - 1][0]
    nth = sum(1 for c in calls[:call] if c[0] == name)
    env = {"KILL_MATRIX_CALL": f"{name}#{nth}", "KILL_MATRIX_STEP": str(step)}
    if mode != "kill":
        env["KESTREL_FAULT_POWER_CUT"] = mode
    return env


def step_name(calls: Calls, k: int) -> str:
    call, step = locate(calls, k)
    return f"step {k} ({calls[call - 1][0]} {step}/{calls[call - 1][1]})"


def count_steps(ins: Inputs, command: str, work: Path) -> Tuple[Calls, Outcome]:
    """The command's store calls and their durable steps, from one run to its end under the shim (checked as
    a reference run too; its `seconds` is the run time)."""
    case = prepare(ins, command, work)
    report = work.parent / f"{work.name}.calls.json"
    run = start_and_kill(case.args, extra_env={"KILL_MATRIX_REPORT": str(report)}, shim=True)
    out = Outcome(command, "count", "to the end", "finished" if run.status == 0 else "failed", seconds=run.seconds)
    if run.status != 0:
        raise RuntimeError(f"{command} under the step-counting shim failed: {run.stderr[-2000:]}")
    calls = [(name, int(n)) for name, n in json.loads(report.read_text())]
    report.unlink()
    return calls, check(case, out, ins)


def run_injected(ins: Inputs, command: str, work: Path, mode: str, calls: Calls, k: int) -> Outcome:
    """The command killed right after durable step k (counted over all its store calls)."""
    if command == "build-hot":
        return run_build_over_hot(ins, work, mode, calls, k)
    case = prepare(ins, command, work)
    run = start_and_kill(case.args, extra_env=fault_env(mode, calls, k), shim=True)
    ran = "killed" if run.killed else ("finished" if run.status == 0 else "failed")
    out = Outcome(command, mode, step_name(calls, k), ran)
    if ran == "failed":
        out.notes.append(run.stderr.strip()[-200:])
    return check(case, out, ins)


def run_build_over_hot(ins: Inputs, work: Path, mode: str, calls: Calls, k: int) -> Outcome:
    """A `kestrel update` killed at step k leaves a hot journal (when it does); `kestrel build -o` the same path
    then runs to its end. The target must be the complete new file or the recovered old one, and readable."""
    case = prepare(ins, "build-hot", work)
    start_and_kill(["update", case.target, ins.update_smi, "--jobs", "1", "--quiet"],
                   extra_env=fault_env(mode, calls, k), shim=True)
    out = Outcome("build-hot", mode, "update " + step_name(calls, k), "")
    out.hot = Path(str(case.target) + "-journal").exists()
    if not out.hot:
        out.ran = "no journal"
        out.state = "skip"
        return out
    # The old file's state is the base: a killed update rolls back to the state before it. (A copy of the file
    # and its journal cannot be recovered elsewhere to show it: a journal is applied only to its own file.)
    r = run_cli(case.args)
    out.ran = "finished" if r.returncode == 0 else "refused"
    if r.returncode != 0:
        out.notes.append(f"build: {r.stderr.strip()[-160:]}")
    res = check(case, out, ins)
    res.hot = True
    return res
