"""Shared fixtures. KESTREL_BUILD_DIR, when set, points at a build tree whose kestrelLib is tested instead
of the installed one (the sanitizer run and developers' own build trees use it)."""
import os
import random
import sys

import pytest

_build = os.environ.get("KESTREL_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.abspath(_build))
    # A development tree: the pure-Python package next to the module being tested.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))


def child_env(**extra) -> dict:
    """The environment of a child process (a `kestrel` command, a worker script) that runs the kestrel package
    and the kestrelLib this process tests: PYTHONPATH starts with the folder this process imported kestrel from
    and the one it imported kestrelLib from (the build tree of KESTREL_BUILD_DIR, or the installed module),
    then the caller's own. Fault-injection switches (KESTREL_FAULT_*) are not inherited: a test sets the ones a
    child is to obey in `extra`. `extra` is set on top; a value None removes the variable."""
    import kestrel
    import kestrelLib

    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTREL_FAULT_")}
    paths = [os.path.dirname(os.path.dirname(os.path.abspath(kestrel.__file__))),
             os.path.dirname(os.path.abspath(kestrelLib.__file__))]
    env["PYTHONPATH"] = os.pathsep.join(dict.fromkeys(paths + [p for p in env.get("PYTHONPATH", "").split(
        os.pathsep) if p]))
    for name, value in extra.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def random_fp(rng: random.Random, bits: int = 1024, density: float = 0.1) -> str:
    """A fingerprint text with each bit set with probability `density`."""
    return "".join("1" if rng.random() < density else "0" for _ in range(bits))


@pytest.fixture
def rng():
    return random.Random(12345)


def file_rows(path):
    """(IDs, fingerprints as bool rows) in the order of the file's molecule table, read with h5py."""
    import h5py
    import numpy as np

    with h5py.File(path, "r") as f:
        table = f["MoleculeDataTable"][()]
        off, words, cfp = (int(f.attrs[a]) for a in ("molIdOffset", "fpSize", "CFPSize"))
        bins = {name: f["popCountBins"][name]["cfpData"][()] for name in f["popCountBins"]}
    ids = [r["ID"].decode() for r in table]
    recs = np.stack([bins[f"popCountBin_{int(r['popcount'])}"][int(r["fpIndex"]):int(r["fpIndex"]) + cfp]
                     for r in table])
    assert all(recs[i, :off].tobytes().split(b"\0")[0].decode() == ids[i] for i in range(len(ids)))
    fp = recs[:, off:off + words]
    return ids, np.unpackbits(fp.view(np.uint8), axis=1).astype(bool)
