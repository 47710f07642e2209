"""Naming the similarity a search ranks by, for the command line and the search page.

Tversky similarity of a query q and a stored molecule t, with a = |q|, b = |t| and c = |q AND t|:

    S = c / (c + alpha * (a - c) + beta * (b - c))

alpha weighs the query's bits the molecule lacks, beta the molecule's bits the query lacks. alpha = beta = 1 is
Tanimoto (and is searched as Tanimoto), 0.5 / 0.5 is Dice; a large alpha with a small beta (0.9, 0.1) scores how
much of the query the molecule holds, the reverse how much of the molecule the query holds.
"""
from __future__ import annotations

import math
import re
from typing import Tuple

# A plain decimal number: float() alone would also take "1_0", "infinity" and "nan".
_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")


def is_tanimoto(alpha: float, beta: float) -> bool:
    return alpha == 1.0 and beta == 1.0


def describe(alpha: float, beta: float) -> str:
    """'Tanimoto', or 'Tversky (alpha A, beta B)'."""
    if is_tanimoto(alpha, beta):
        return "Tanimoto"
    return f"Tversky (alpha {alpha:g}, beta {beta:g})"


def fields(alpha: float, beta: float) -> dict:
    """The similarity of a search as an answer states it: {"similarity": "tanimoto" or "tversky", "alpha": A,
    "beta": B}."""
    return {"similarity": "tanimoto" if is_tanimoto(alpha, beta) else "tversky", "alpha": alpha, "beta": beta}


def parse_tversky(text: str) -> Tuple[float, float]:
    """The weights of a text "A,B" (spaces around each number allowed): two finite decimal numbers, 0 or more,
    not both 0. ValueError says what is wrong."""
    parts = text.split(",")
    if len(parts) != 2:
        raise ValueError(f"give two weights as A,B (for example 0.9,0.1), got {text!r}")
    weights = []
    for name, part in zip(("alpha", "beta"), parts):
        word = part.strip()
        if not _NUMBER.fullmatch(word):
            raise ValueError(f"{name} {word!r} is not a number (in {text!r})")
        value = float(word) + 0.0  # "-0" is 0
        if not math.isfinite(value):
            raise ValueError(f"{name} {word!r} is too large (in {text!r})")
        if value < 0:
            raise ValueError(f"{name} must be 0 or more, got {word!r}")
        weights.append(value)
    if weights[0] == 0 and weights[1] == 0:
        raise ValueError(f"alpha and beta must not both be 0 (in {text!r})")
    return weights[0], weights[1]
