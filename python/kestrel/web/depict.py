"""Structure depictions for the search page: RDKit SVG, with the atoms a hit shares with the query marked.

Marking rule. The bits an atom takes part in come from RDKit's own bookkeeping of the fingerprint (the
generators' atom-to-bits output): the environments centred on it for Morgan, the paths through it for the RDKit
path fingerprint, the pairs and torsions it belongs to for atom pairs and torsions. MACCS keys have no generator;
there an atom takes part in a key when it lies in a match of the key's SMARTS pattern and the hit sets the key.
- Local bits (Morgan environments, MACCS substructures): an atom is marked when every bit it takes part in is set
  by the query too.
- Bits that join distant atoms (paths, pairs, torsions): every atom of the hit lies on some bit that reaches the
  part the query lacks, and a few of an atom's many bits collide with the query's by chance, so there an atom is
  marked when the query sets at least half of the bits it lies on.
Either way an atom in a region the query lacks stays plain, so the common part stands out at a glance.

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


SPANNING = ("rdkit", "atompair", "torsion")  # kinds whose bits join atoms far apart


class Highlighter:
    """Finds the atoms of a hit whose fingerprint bits the query's fingerprint sets too."""

    def __init__(self, generator=None, kind: str = "morgan"):
        self._gen = generator
        self.kind = kind
        if generator is None:
            self._maccs = _maccs_patterns()

    @classmethod
    def for_database(cls, db) -> Optional["Highlighter"]:
        """A highlighter making the database's own fingerprints; None when the file does not say how its
        fingerprints were made."""
        fp_spec = getattr(db, "fingerprint", None)
        if fp_spec is None or getattr(fp_spec, "kind", None) is None:
            return None
        return cls(fp_spec.generator(), fp_spec.kind)

    def atom_bits(self, mol: Chem.Mol) -> list[frozenset]:
        """The bits each atom of `mol` takes part in."""
        if self._gen is None:
            from rdkit.Chem import MACCSkeys
            on = set(MACCSkeys.GenMACCSKeys(mol).GetOnBits())
            bits: list[set] = [set() for _ in range(mol.GetNumAtoms())]
            for key, patt in self._maccs:
                if key in on:
                    for match in mol.GetSubstructMatches(patt, uniquify=True, maxMatches=1000):
                        for a in match:
                            bits[a].add(key)
            return [frozenset(b) for b in bits]
        ao = rdFingerprintGenerator.AdditionalOutput()
        ao.AllocateAtomToBits()
        self._gen.GetFingerprint(mol, additionalOutput=ao)
        return [frozenset(b) for b in ao.GetAtomToBits()]

    def query_bits(self, mol: Chem.Mol) -> frozenset:
        if self._gen is None:
            from rdkit.Chem import MACCSkeys
            return frozenset(MACCSkeys.GenMACCSKeys(mol).GetOnBits())
        return frozenset(self._gen.GetFingerprint(mol).GetOnBits())

    def shared_atoms(self, hit: Chem.Mol, query_bits: frozenset) -> list[int]:
        """Atoms of `hit` marked as shared with the query (see the marking rule above)."""
        if self.kind in SPANNING:
            return [i for i, bits in enumerate(self.atom_bits(hit)) if bits and 2 * len(bits & query_bits) >= len(bits)]
        return [i for i, bits in enumerate(self.atom_bits(hit)) if bits and bits <= query_bits]


@functools.lru_cache(maxsize=1)
def _maccs_patterns() -> tuple:
    """(key, compiled SMARTS) of the MACCS keys that have a pattern (RDKit counts two keys without one)."""
    from rdkit.Chem import MACCSkeys
    out = []
    for key, (smarts, _count) in sorted(MACCSkeys.smartsPatts.items()):
        patt = Chem.MolFromSmarts(smarts) if smarts != "?" else None
        if patt is not None:
            out.append((key, patt))
    return tuple(out)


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
