"""Input that cannot be stored, or would exhaust the machine, is a listed reject: SMILES past the stored 1023
bytes (before RDKit parses them), lines past max_line_bytes and SDF records past max_record_bytes (skipped
without being read whole), IDs that are not UTF-8; a damaged compressed file is the build's own error naming
the file and where the read got. Stored molecules are read back with h5py."""
import gzip
import os
import subprocess
import sys
import tracemalloc
from pathlib import Path

import h5py
import pytest

import kestrel
from conftest import child_env  # noqa: E402

LONG_SMILES = "C" * 2000          # parses, but the store holds 1023 bytes
HUGE = 200 * 1024                 # past the default 100 KB line limit


def stored_ids(path):
    with h5py.File(path, "r") as f:
        return {bytes(r).rstrip(b"\0").decode() for r in f["MoleculeDataTable"]["ID"]}


def rejects_of(summary):
    lines = Path(summary.reject_file).read_bytes().decode("utf-8").splitlines()
    assert lines[0] == "number\tid\treason\tinput"
    return [tuple(line.split("\t")) for line in lines[1:]]


def smi_file(path):
    path.write_bytes(b"CCO good1\n" + LONG_SMILES.encode() + b" long\n" + b"C" * HUGE + b" huge\n"
                     + b"CCN caf\xe9\n" + b"c1ccccc1 good2\n")


def csv_file(path):
    path.write_bytes(b"id,smiles\ngood1,CCO\nlong," + LONG_SMILES.encode() + b"\nhuge," + b"C" * HUGE
                     + b"\ncaf\xe9,CCN\ngood2,c1ccccc1\n")


MOLBLOCK = "\n     RDKit          2D\n\n  1  0  0  0  0  0  0  0  0  0999 V2000\n" \
           "    0.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\nM  END\n"


def sdf_file(path):
    def record(title, extra=b""):
        return title + MOLBLOCK.encode() + extra + b"$$$$\n"
    big_item = b"".join(b"> <note%d>\n%s\n\n" % (k, b"x" * 70) for k in range(100))   # ~8 KB of short lines
    path.write_bytes(record(b"good1") + record(b"bigrecord", big_item) + record(b"huge", b"> <n>\n" + b"x" * HUGE
                     + b"\n\n") + record(b"caf\xe9") + record(b"good2"))


# (writer, expected rejects as (number, id, reason)); the numbers are lines, or records for SDF
CASES = {
    "smi": (smi_file, [("2", "long", "SMILES longer than 1023 bytes"),
                       ("3", "", "line longer than 102,400 bytes (skipped unread)"),
                       ("4", "caf\\xe9", "ID is not valid UTF-8")]),
    "csv": (csv_file, [("3", "long", "SMILES longer than 1023 bytes"),
                       ("4", "", "line longer than 102,400 bytes (skipped unread)"),
                       ("5", "caf\\xe9", "ID is not valid UTF-8")]),
    "sdf": (sdf_file, [("2", "bigrecord", "record longer than 4,096 bytes (skipped unread)"),
                       ("3", "huge", "a line of the record is longer than 102,400 bytes (skipped unread)"),
                       ("4", "caf\\xe9", "ID is not valid UTF-8")]),
}


@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("kind", list(CASES))
def test_unstorable_input_is_listed_and_the_rest_is_stored(tmp_path, kind, gz):
    write, expected = CASES[kind]
    src = tmp_path / f"in.{kind}"
    write(src)
    if gz:
        data = src.read_bytes()
        src = tmp_path / f"in.{kind}.gz"
        src.write_bytes(gzip.compress(data))
    db = tmp_path / "db.h5"
    s = kestrel.build(src, db, jobs=1, progress=False, verbose=False, max_record_bytes=4096)
    assert [r[:3] for r in rejects_of(s)] == expected
    assert (s.read, s.added, s.rejected) == (5, 2, 3)
    assert stored_ids(db) == {"good1", "good2"}


def test_an_iterable_is_checked_the_same_way(tmp_path):
    s = kestrel.build([("good1", "CCO"), ("long", LONG_SMILES), ("caf\udce9", "CCN"), ("good2", "c1ccccc1")],
                      tmp_path / "db.h5", jobs=1, progress=False, verbose=False)
    assert [r[:3] for r in rejects_of(s)] == [("2", "long", "SMILES longer than 1023 bytes"),
                                             ("3", "caf\\xe9", "ID is not valid UTF-8")]
    assert stored_ids(tmp_path / "db.h5") == {"good1", "good2"}


def test_a_long_smiles_is_rejected_before_rdkit_parses_it(tmp_path, monkeypatch):
    from rdkit import Chem

    seen = []
    parse = Chem.MolFromSmiles
    monkeypatch.setattr(Chem, "MolFromSmiles", lambda smi, *a: seen.append(len(smi)) or parse(smi, *a))
    src = tmp_path / "in.smi"
    src.write_text(f"CCO a\n{'C' * 10_000_000} big\nCCN b\n")
    s = kestrel.build(src, tmp_path / "db.h5", jobs=1, progress=False, verbose=False,
                      max_line_bytes=20_000_000)
    assert [r[:3] for r in rejects_of(s)] == [("2", "big", "SMILES longer than 1023 bytes")]
    assert seen and max(seen) <= 1023
    assert stored_ids(tmp_path / "db.h5") == {"a", "b"}


@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gzip"])
def test_a_50_mb_line_is_skipped_in_bounded_memory(tmp_path, gz):
    line = b"C" * 50_000_000 + b" huge\n"
    data = b"CCO a\n" + line + b"CCN b\n"
    src = tmp_path / ("in.smi.gz" if gz else "in.smi")
    src.write_bytes(gzip.compress(data, compresslevel=1) if gz else data)
    del data, line
    kestrel.build([("w", "CCO")], tmp_path / "warm.h5", jobs=1, progress=False, verbose=False)  # imports done
    tracemalloc.start()
    try:
        s = kestrel.build(src, tmp_path / "db.h5", jobs=1, progress=False, verbose=False)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert [r[:3] for r in rejects_of(s)] == [("2", "", "line longer than 102,400 bytes (skipped unread)")]
    assert stored_ids(tmp_path / "db.h5") == {"a", "b"}
    assert peak < 10_000_000, f"{peak:,} bytes held at once for a 50 MB line"


def _gz_lines(n):
    return gzip.compress("".join(f"{'C' * (1 + k % 9)}O m{k}\n" for k in range(n)).encode())


def _sdf_gz(n):
    return gzip.compress("".join(f"r{k}{MOLBLOCK}$$$$\n" for k in range(n)).encode())


def _garble(data):
    data = bytearray(data)
    for k in range(len(data) // 2, len(data) // 2 + 64):
        data[k] ^= 0x5A
    return bytes(data)


DAMAGED = {
    "cut.smi.gz": (_gz_lines(20000)[:40000], r"the compressed file is damaged or cut short after line [1-9][\d,]*: "),
    "garbled.smi.gz": (_garble(_gz_lines(20000)), r"the compressed file is damaged or cut short after line [1-9]"),
    "plain.smi.gz": (b"CCO a\nCCN b\n", r"the compressed file is damaged or cut short after line 0: "),
    "cut.sdf.gz": (_sdf_gz(3000)[:6000], r"the compressed file is damaged or cut short in record [1-9][\d,]* "
                                         r"\(after line [\d,]+\): "),
}


@pytest.mark.parametrize("name", list(DAMAGED))
def test_a_damaged_compressed_file_is_the_builds_own_error(tmp_path, name):
    data, where = DAMAGED[name]
    src = tmp_path / name
    src.write_bytes(data)
    with pytest.raises(kestrel.BuildError, match=rf"^{src}: {where}"):
        kestrel.build(src, tmp_path / "db.h5", jobs=1, progress=False, verbose=False)
    # no database and no temporary file; a reject list of what was read before the damage may stay
    assert set(os.listdir(tmp_path)) - {"db.h5.rejects.tsv"} == {name}


def test_the_command_line_takes_the_limit_and_reports_damage_in_one_line(tmp_path):
    env = child_env()

    def kestrel_cli(*args):
        return subprocess.run([sys.executable, "-m", "kestrel", *map(str, args)], capture_output=True, text=True,
                              env=env, timeout=300)

    (tmp_path / "cut.smi.gz").write_bytes(_gz_lines(20000)[:40000])
    r = kestrel_cli("build", tmp_path / "cut.smi.gz", "-o", tmp_path / "db.h5", "-q")
    lines = r.stderr.strip().splitlines()
    assert r.returncode == 1 and len(lines) == 1, r.stderr
    assert lines[0].startswith(f"kestrel: error: {tmp_path / 'cut.smi.gz'}: the compressed file is damaged")
    (tmp_path / "in.smi").write_text("CCO a\n" + "C" * 600 + " long\nCCN b\n")
    r = kestrel_cli("build", tmp_path / "in.smi", "-o", tmp_path / "db.h5", "-q", "--max-line-bytes", "500")
    assert r.returncode == 0, r.stderr
    assert "3 read, 2 added, 1 rejected" in r.stderr
    assert "line longer than 500 bytes" in (tmp_path / "db.h5.rejects.tsv").read_text()
