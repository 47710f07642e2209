"""Fingerprint kinds and their parameters.

A database records how its fingerprints were made in the root attribute "fp_params" as JSON, for example
``{"fingerprint": "morgan", "radius": 2, "fpSize": 2048, "includeChirality": false}``; a query given as a
SMILES or an RDKit Mol is fingerprinted from that record, so the user never repeats the parameters.

Bits travel as numpy arrays of packed bytes, most significant bit first (``np.packbits``' default): bit j of
the fingerprint is bit 7 - j % 8 of byte j // 8, which is also character j of the '0'/'1' text the native
module reads. The stored size is the fingerprint size rounded up to 64 bits (MACCS keys: 167 -> 192); the
padding bits are always zero.
"""
from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any, Dict

import numpy as np

# name -> (description, parameters with their defaults). The parameter names are RDKit's generator names.
KINDS: Dict[str, Dict[str, Any]] = {
    "morgan": {"radius": 2, "fpSize": 2048, "includeChirality": False},
    "featmorgan": {"radius": 2, "fpSize": 2048, "includeChirality": False},
    "rdkit": {"minPath": 1, "maxPath": 7, "fpSize": 2048},
    "atompair": {"minDistance": 1, "maxDistance": 30, "fpSize": 2048, "includeChirality": False},
    "torsion": {"torsionAtomCount": 4, "fpSize": 2048, "includeChirality": False},
    "maccs": {"fpSize": 167},
}
ALIASES = {"ecfp": "morgan", "fcfp": "featmorgan", "feature-morgan": "featmorgan", "path": "rdkit",
           "rdkit-path": "rdkit", "ap": "atompair", "atom-pair": "atompair", "tt": "torsion",
           "topological-torsion": "torsion", "maccs-keys": "maccs"}


def _kind(name: str) -> str:
    key = str(name).lower().replace("_", "-")
    key = ALIASES.get(key, key)
    if key not in KINDS:
        raise ValueError(f"unknown fingerprint {name!r}; choose one of {', '.join(KINDS)}")
    return key


@dataclass(frozen=True)
class FingerprintSpec:
    """One fingerprint kind with all its parameters; makes fingerprints of RDKit molecules."""

    kind: str
    params: Dict[str, Any] = field(default_factory=dict)

    @classmethod
    def create(cls, fingerprint: str = "morgan", radius: int | None = None, bits: int | None = None,
               **options: Any) -> "FingerprintSpec":
        kind = _kind(fingerprint)
        params = dict(KINDS[kind])
        if radius is not None:
            if "radius" not in params:
                raise ValueError(f"the {kind} fingerprint has no radius")
            options["radius"] = radius
        if bits is not None:
            if kind == "maccs" and bits != 167:
                raise ValueError("MACCS keys have 167 bits; bits cannot be changed")
            options["fpSize"] = bits
        for key, value in options.items():
            if key not in params:
                raise ValueError(f"unknown parameter {key!r} for the {kind} fingerprint; "
                                 f"it takes {', '.join(params)}")
            default = params[key]
            if isinstance(default, bool):
                if not isinstance(value, (bool, np.bool_)):
                    raise ValueError(f"{key} must be True or False, got {value!r}")
                params[key] = bool(value)
            else:
                if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
                    raise ValueError(f"{key} must be an integer, got {value!r}")
                params[key] = int(value)
        if params["fpSize"] < 1 or params["fpSize"] > 1 << 16:
            raise ValueError(f"bits must lie in [1, 65536], got {params['fpSize']}")
        if "radius" in params and not 0 <= params["radius"] <= 16:
            raise ValueError(f"radius must lie in [0, 16], got {params['radius']}")
        return cls(kind, params)

    # ---- the record in the file
    def to_json(self) -> str:
        return json.dumps({"fingerprint": self.kind, **self.params})

    @classmethod
    def from_json(cls, text: str) -> "FingerprintSpec":
        try:
            record = json.loads(text) if text else None
        except ValueError:
            record = None
        if not isinstance(record, dict) or "fingerprint" not in record:
            raise ValueError(f"the database does not say how its fingerprints were made (fp_params is {text!r}); "
                             "give queries as fingerprints (numpy bits, packed bytes, ExplicitBitVect or 0/1 text)")
        options = {k: v for k, v in record.items() if k != "fingerprint"}
        return cls.create(record["fingerprint"], **options)

    # ---- sizes
    @property
    def bits(self) -> int:
        """Bits of one fingerprint as RDKit makes it."""
        return int(self.params["fpSize"])

    @property
    def stored_bits(self) -> int:
        """Bits of one stored fingerprint: the size rounded up to 64."""
        return (self.bits + 63) // 64 * 64

    def describe(self) -> str:
        extra = ", ".join(f"{k}={v}" for k, v in self.params.items() if k != "fpSize")
        return f"{self.kind} ({extra + ', ' if extra else ''}{self.bits} bits)"

    # ---- making fingerprints
    def generator(self):
        """The RDKit generator (None for MACCS keys, which have none)."""
        from rdkit.Chem import rdFingerprintGenerator as g

        p = self.params
        if self.kind == "morgan":
            return g.GetMorganGenerator(radius=p["radius"], fpSize=p["fpSize"],
                                        includeChirality=p["includeChirality"])
        if self.kind == "featmorgan":
            return g.GetMorganGenerator(radius=p["radius"], fpSize=p["fpSize"],
                                        includeChirality=p["includeChirality"],
                                        atomInvariantsGenerator=g.GetMorganFeatureAtomInvGen())
        if self.kind == "rdkit":
            return g.GetRDKitFPGenerator(minPath=p["minPath"], maxPath=p["maxPath"], fpSize=p["fpSize"])
        if self.kind == "atompair":
            return g.GetAtomPairGenerator(minDistance=p["minDistance"], maxDistance=p["maxDistance"],
                                          fpSize=p["fpSize"], includeChirality=p["includeChirality"])
        if self.kind == "torsion":
            return g.GetTopologicalTorsionGenerator(torsionAtomCount=p["torsionAtomCount"], fpSize=p["fpSize"],
                                                    includeChirality=p["includeChirality"])
        return None

    def maker(self):
        """A function Mol -> packed bytes (uint8, stored_bits / 8 long)."""
        gen = self.generator()
        pad = self.stored_bits - self.bits
        if gen is None:
            from rdkit.Chem import MACCSkeys

            def bits_of(mol):
                return np.frombuffer(MACCSkeys.GenMACCSKeys(mol).ToBitString().encode("ascii"), np.uint8) - 48
        else:
            bits_of = gen.GetFingerprintAsNumPy
        if pad:
            zeros = np.zeros(pad, np.uint8)
            return lambda mol: np.packbits(np.concatenate([bits_of(mol).astype(np.uint8, copy=False), zeros]))
        return lambda mol: np.packbits(bits_of(mol))
