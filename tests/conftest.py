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


def random_fp(rng: random.Random, bits: int = 1024, density: float = 0.1) -> str:
    """A fingerprint text with each bit set with probability `density`."""
    return "".join("1" if rng.random() < density else "0" for _ in range(bits))


@pytest.fixture
def rng():
    return random.Random(12345)
