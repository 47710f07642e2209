"""The installed wheel, on a machine without HDF5: every wheel in KESTREL_WHEEL (a wheel, or a folder of them
as scripts/wheel.sh writes) is installed into a fresh venv of its own Python version (from pyenv) with its
dependencies from PyPI, then

- ldd on the installed module: every library it needs resolves inside the venv (the copies auditwheel put into
  the wheel, HDF5 and libgomp among them) or to the C library and C++ runtime set that manylinux allows;
- with Debian's HDF5, libaec/libsz and libgomp hidden (bind mounts in a user namespace): `kestrel build`,
  `kestrel search` and the README's Python quick start, answers checked against a brute-force scan of RDKit's
  own fingerprints and the file read with h5py.

Without KESTREL_WHEEL the tests are skipped: CI builds a wheel and sets it (.ci/run).
"""
import csv
import io
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import h5py
import numpy as np
import pytest

from test_package import DATA, MOLS, QUERIES, ULP, brute, morgan_bits

ROOT = Path(__file__).resolve().parent.parent
CONSTRAINTS = ROOT / "requirements-wheel-test.txt"
# What the module may take from the system: the part of manylinux's allowed list (auditwheel's policy) that
# is not a desktop library: glibc's libraries, the C++ runtime and zlib.
SYSTEM_LIBS = {"linux-vdso.so.1", "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libmvec.so.1",
               "libpthread.so.0", "libdl.so.2", "librt.so.1", "libutil.so.1", "libresolv.so.2", "libanl.so.1",
               "libnsl.so.1", "libstdc++.so.6", "libgcc_s.so.1", "libatomic.so.1", "libz.so.1"}
# The system libraries hidden from the installed wheel: what the module links on the build machine and a
# machine without HDF5 or a compiler lacks.
HIDDEN = ("libhdf5", "libsz.so", "libaec.so", "libgomp.so")


def wheels():
    given = os.environ.get("KESTREL_WHEEL")
    if not given:
        return []
    path = Path(given)
    found = sorted(path.glob("kestrel-*.whl")) if path.is_dir() else [path]
    if not found:
        raise RuntimeError(f"KESTREL_WHEEL={given}: no kestrel wheel there")
    return found


WHEELS = wheels()
pytestmark = pytest.mark.skipif(not WHEELS, reason="set KESTREL_WHEEL to a wheel or to wheelhouse/ "
                                "(bash scripts/wheel.sh builds them; CI does both)")


def clean_env(**extra):
    """The environment of a process that must see only the venv: no preloads, no paths into this checkout."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "LD_LIBRARY_PATH", "PYTHONPATH", "KESTREL_BUILD_DIR", "PYTHONHOME")}
    env.update(extra)
    return env


def pyenv_python(version):
    root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv"))
    found = sorted(root.glob(f"versions/{version}.*/bin/python{version}"),
                   key=lambda p: [int(x) for x in p.parts[-3].split(".")])
    return found[-1] if found else None


@pytest.fixture(scope="module", params=WHEELS, ids=lambda w: w.name)
def venv(request, tmp_path_factory):
    wheel = request.param
    tag = re.search(r"-cp(\d)(\d+)-cp\d+-(\w+)\.whl$", wheel.name)
    assert tag, f"not a CPython wheel name: {wheel.name}"
    assert tag.group(3).startswith("manylinux_"), f"{wheel.name} was not repaired (platform {tag.group(3)})"
    version = f"{tag.group(1)}.{tag.group(2)}"
    python = pyenv_python(version)
    assert python is not None, f"pyenv has no Python {version} to install {wheel.name} into"
    where = tmp_path_factory.mktemp(f"venv{version}") / "venv"
    subprocess.run([str(python), "-m", "venv", str(where)], check=True, env=clean_env())
    py = where / "bin" / "python"
    proc = subprocess.run([str(py), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                           "-c", str(CONSTRAINTS), f"{wheel}[pandas]"],
                          capture_output=True, text=True, env=clean_env(), timeout=1200)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    module = subprocess.run([str(py), "-c", "import importlib.util as u; print(u.find_spec('kestrelLib').origin)"],
                            capture_output=True, text=True, env=clean_env(), check=True).stdout.strip()
    return {"dir": where, "python": py, "module": Path(module), "version": version}


def test_every_library_resolves_inside_the_wheel_or_the_allowed_system_set(venv):
    ldd = subprocess.run(["ldd", str(venv["module"])], capture_output=True, text=True, env=clean_env(),
                         check=True).stdout
    resolved = {}
    for line in ldd.splitlines():
        m = re.match(r"\s*(\S+)(?: => (\S+|not found))?", line)
        if m:
            resolved[m.group(1)] = m.group(2) or m.group(1)
    assert not [n for n, p in resolved.items() if p == "not found"], ldd
    outside = {n: p for n, p in resolved.items()
               if not Path(p).resolve().is_relative_to(venv["dir"].resolve()) and Path(n).name not in SYSTEM_LIBS}
    assert not outside, f"resolved outside the venv and the manylinux set: {outside}\n{ldd}"
    inside = [Path(p).name for p in resolved.values() if Path(p).resolve().is_relative_to(venv["dir"].resolve())]
    # The module really needs these (it links them on the build machine); they must be the wheel's copies.
    for needed in ("libhdf5", "libgomp"):
        assert any(n.startswith(needed) for n in inside), f"no {needed} inside the wheel: {ldd}"


QUICK_START = textwrap.dedent(r"""
    import json, sys, kestrel, kestrelLib
    mols, db_path, query, stored = sys.argv[1:5]
    summary = kestrel.build(mols, db_path, bits=1024, progress=False, verbose=False)
    with kestrel.open(db_path) as db:
        hits = db.search(query, threshold=0.4, with_smiles=True)
        top = db.top_k(stored, k=3)
        lists = db.search_many([query, stored], threshold=0.5, k=100)
        frame = kestrel.to_pandas(hits)
    with kestrel.open(db_path, mode="disk") as db:
        disk = db.search(query, threshold=0.4)
    maps = open("/proc/self/maps").read().split()
    print(json.dumps({
        "module": kestrelLib.__file__, "package": kestrel.__file__, "added": summary.added,
        "hits": [[str(i), float(s)] for i, s in zip(hits["id"], hits["score"])],
        "hit_smiles": [str(s) for s in hits["smiles"]],
        "disk": [[str(i), float(s)] for i, s in zip(disk["id"], disk["score"])],
        "top": [[str(i), float(s)] for i, s in zip(top["id"], top["score"])],
        "lists": [[str(i) for i in r["id"]] for r in lists],
        "frame_columns": list(frame.columns), "frame_rows": len(frame),
        "loaded": sorted({p for p in maps if p.startswith("/") and (".so" in p)}),
    }))
""")


def in_namespace_without_system_hdf5(venv, work, commands):
    """Runs the shell `commands` with every system copy of HIDDEN covered by /dev/null, after checking that the
    covering took (the system's HDF5 and libgomp no longer load). Returns the completed process."""
    libdirs = [d for d in ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib")
               if os.path.isdir(d)]
    script = textwrap.dedent(f"""
        set -e
        for d in {' '.join(libdirs)}; do
            for f in "$d"/*; do
                case "$(basename "$f")" in {'|'.join(h + '*' for h in HIDDEN)})
                    [ -f "$f" ] && [ ! -L "$f" ] && mount --bind /dev/null "$f" ;;
                esac
            done
        done
        for lib in libhdf5_serial.so.103 libgomp.so.1; do
            if "{venv['python']}" -c "import ctypes, sys; ctypes.CDLL(sys.argv[1])" $lib 2>/dev/null; then
                echo "the system's $lib still loads" >&2; exit 90
            fi
        done
        cd "{work}"
    """) + commands
    if shutil.which("unshare") is None:
        pytest.skip("unshare(1) is not installed: the ldd test alone covers the libraries")
    proc = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "bash", "-c", script],
                          capture_output=True, text=True, env=clean_env(OMP_NUM_THREADS="2"), timeout=900)
    if proc.returncode != 0 and "unshare" in proc.stderr and "Operation not permitted" in proc.stderr:
        pytest.skip("user namespaces are not permitted here: " + proc.stderr.strip())
    return proc


def test_cli_and_quick_start_without_system_hdf5(venv, tmp_path):
    bindir = venv["dir"] / "bin"
    stored_id, stored_smiles = MOLS[7]
    (tmp_path / "quick.py").write_text(QUICK_START)
    commands = f"""
        "{bindir}/kestrel" build "{DATA}" -o cli.h5 --jobs 2
        "{bindir}/kestrel" search cli.h5 "{QUERIES[0]}" "{QUERIES[1]}" -t 0.3 --format csv -o hits.csv
        "{bindir}/kestrel" search cli.h5 "{stored_smiles}" -k 5 --format csv -o top.csv
        "{venv['python']}" quick.py "{DATA}" quick.h5 "{QUERIES[0]}" "{stored_smiles}" > quick.json
    """
    proc = in_namespace_without_system_hdf5(venv, tmp_path, commands)
    assert proc.returncode == 0, proc.stderr[-4000:]

    # kestrel build: the file, read with h5py, holds every good molecule once with RDKit's Morgan bits.
    with h5py.File(tmp_path / "cli.h5", "r") as f:
        rows = f["MoleculeDataTable"][:]
        assert json.loads(f.attrs["fp_params"])["fpSize"] == 2048
    assert sorted(r.decode() for r in rows["ID"]) == sorted(mid for mid, _ in MOLS)

    # kestrel search: every hit of each query against the brute-force scan, scores to one float step.
    got = {}
    for row in csv.DictReader(io.StringIO((tmp_path / "hits.csv").read_text())):
        got.setdefault(row["query"], {})[row["id"]] = float(row["score"])
    for q in QUERIES[:2]:
        hits, edge = brute(morgan_bits(q), 0.3)
        mine = {i: s for i, s in got.get(q, {}).items() if i not in edge}
        assert set(mine) == set(hits), q
        assert all(abs(s - hits[i]) <= 1e-6 + 2 * ULP for i, s in mine.items()), q
    top = list(csv.DictReader(io.StringIO((tmp_path / "top.csv").read_text())))
    assert (top[0]["id"], float(top[0]["score"])) == (stored_id, 1.0)
    assert len(top) == 5 and [float(r["score"]) for r in top] == sorted((float(r["score"]) for r in top),
                                                                        reverse=True)

    # The quick start, run from the venv's own install with the wheel's libraries only.
    quick = json.loads((tmp_path / "quick.json").read_text())
    assert Path(quick["module"]).resolve().is_relative_to(venv["dir"].resolve())
    assert Path(quick["package"]).resolve().is_relative_to(venv["dir"].resolve())
    for lib in ("libhdf5", "libgomp"):
        loaded = [p for p in quick["loaded"] if Path(p).name.startswith(lib)]
        assert loaded and all(Path(p).resolve().is_relative_to(venv["dir"].resolve()) for p in loaded), (lib, loaded)
    assert quick["added"] == len(MOLS)
    refs = {mid: morgan_bits(smi, bits=1024) for mid, smi in MOLS}
    hits, edge = brute(morgan_bits(QUERIES[0], bits=1024), 0.4, refs)
    for result in (quick["hits"], quick["disk"]):
        mine = {i: s for i, s in result if i not in edge}
        assert set(mine) == set(hits)
        assert all(abs(s - hits[i]) <= 2 * ULP for i, s in mine.items())
    assert quick["hit_smiles"] == [dict((m, s) for m, s in MOLS)[i] for i, _ in quick["hits"]]
    assert quick["top"][0] == [stored_id, 1.0]
    assert quick["lists"][0] == [i for i, s in quick["hits"] if s >= 0.5][:100]
    assert stored_id in quick["lists"][1]
    assert quick["frame_columns"] == ["id", "score", "smiles"] and quick["frame_rows"] == len(quick["hits"])
