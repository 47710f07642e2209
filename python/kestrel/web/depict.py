"""Structure depictions for the search page: RDKit SVG, with the atoms a hit shares with the query marked.

Marking rule (Morgan fingerprints only, where every bit belongs to an atom-centred environment): an atom of the
hit is marked when every Morgan environment centred on it, at every radius up to the fingerprint's, sets a bit the
query's fingerprint also sets. Atoms in a region the query lacks then stay plain, so the common part of the two
structures stands out at a glance. Other fingerprint kinds get plain depictions.

The SVG text comes from RDKit's drawer alone: no ID, SMILES or other text of a request or of the database is
written into it (no legend, no metadata), and the page shows it through an <img> data URL, where scripts never
run.
"""
from __future__ import annotations

import base64
import functools
import re
from typing import Optional

from rdkit import Chem
from rdkit.Chem import rdFingerprintGenerator
from rdkit.Chem.Draw import rdMolDraw2D
from rdkit.rdBase import BlockLogs

SIZE = (300, 220)
HIGHLIGHT = (0.55, 0.85, 0.55)  # a soft green that leaves the atom labels readable


def parse_smiles(smiles: str) -> Optional[Chem.Mol]:
    """The molecule, or None when RDKit cannot parse the text (RDKit's own error lines are kept off stderr)."""
    with BlockLogs():
        return Chem.MolFromSmiles(smiles)


class Highlighter:
    """Finds the atoms of a hit that the query's Morgan fingerprint covers. None when the database holds another
    kind of fingerprint."""

    def __init__(self, generator):
        self._gen = generator

    @classmethod
    def for_database(cls, db) -> Optional["Highlighter"]:
        """A highlighter making the database's own Morgan fingerprints; None for other kinds."""
        fp_spec = getattr(db, "fingerprint", None)
        if fp_spec is None or getattr(fp_spec, "kind", None) not in ("morgan", "featmorgan"):
            return None
        return cls(fp_spec.generator())

    def bit_info(self, mol: Chem.Mol) -> dict:
        ao = rdFingerprintGenerator.AdditionalOutput()
        ao.AllocateBitInfoMap()
        self._gen.GetFingerprint(mol, additionalOutput=ao)
        return ao.GetBitInfoMap()

    def query_bits(self, mol: Chem.Mol) -> frozenset:
        return frozenset(self.bit_info(mol))

    def shared_atoms(self, hit: Chem.Mol, query_bits: frozenset) -> list[int]:
        """Atoms of `hit` all of whose environments set bits that the query sets too."""
        ok = [True] * hit.GetNumAtoms()
        for bit, envs in self.bit_info(hit).items():
            if bit not in query_bits:
                for atom, _radius in envs:
                    ok[atom] = False
        return [i for i, good in enumerate(ok) if good]


def svg(mol: Chem.Mol, highlight: tuple[int, ...] = ()) -> str:
    """An SVG drawing of `mol`, with the `highlight` atoms (and the bonds between them) filled in."""
    drawer = rdMolDraw2D.MolDraw2DSVG(*SIZE)
    opts = drawer.drawOptions()
    opts.clearBackground = False
    opts.addStereoAnnotation = True
    atoms = list(highlight)
    bonds = []
    if atoms:
        marked = set(atoms)
        bonds = [b.GetIdx() for b in mol.GetBonds()
                 if b.GetBeginAtomIdx() in marked and b.GetEndAtomIdx() in marked]
    with BlockLogs():
        mc = rdMolDraw2D.PrepareMolForDrawing(mol, kekulize=True)
        if atoms:
            drawer.DrawMolecule(mc, highlightAtoms=atoms, highlightBonds=bonds,
                                highlightAtomColors={a: HIGHLIGHT for a in atoms},
                                highlightBondColors={b: HIGHLIGHT for b in bonds})
        else:
            drawer.DrawMolecule(mc)
    drawer.FinishDrawing()
    return _clean(drawer.GetDrawingText())


_XML_DECL = re.compile(r"^<\?xml[^>]*\?>\s*")


def _clean(text: str) -> str:
    # RDKit's drawer writes only shapes, paths and its own comments; anything that could run in a browser
    # would be a drawer fault, and the page must not carry it even then.
    text = _XML_DECL.sub("", text)
    if re.search(r"<\s*(script|foreignObject|iframe)|\bon[a-z]+\s*=|javascript:", text, re.IGNORECASE):
        raise ValueError("the depiction contains active content")
    return text


def data_url(svg_text: str) -> str:
    return "data:image/svg+xml;base64," + base64.b64encode(svg_text.encode("utf-8")).decode("ascii")


@functools.lru_cache(maxsize=4096)
def cached_svg(smiles: str, highlight: tuple[int, ...] = ()) -> Optional[str]:
    """The depiction of a stored SMILES as a data URL, None when RDKit cannot read it. Hits repeat across
    searches, so drawings are kept (a few KB each)."""
    mol = parse_smiles(smiles)
    if mol is None:
        return None
    return data_url(svg(mol, highlight))
