"""The native code's layers depend one way: utils -> moltable -> store -> clustering -> search -> python. A file
may include headers of its own layer and of the layers before it, never of a layer after it."""
import re
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent / "src" / "kestrel"
LAYERS = ["utils", "moltable", "store", "clustering", "search", "python"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def upward_includes():
    found = []
    for layer in LAYERS:
        for path in sorted((SRC / layer).glob("*.[ch]*")):
            for name in INCLUDE.findall(path.read_text()):
                target = (path.parent / name).resolve()
                try:
                    other = target.relative_to(SRC).parts[0]
                except ValueError:
                    found.append((str(path.relative_to(SRC)), name, "outside src/kestrel"))
                    continue
                if other not in LAYERS:
                    found.append((str(path.relative_to(SRC)), name, "no layer"))
                elif LAYERS.index(other) > LAYERS.index(layer):
                    found.append((str(path.relative_to(SRC)), name, other))
    return found


def test_every_layer_folder_exists_and_has_sources():
    # (a renamed folder would make the check below pass on nothing)
    for layer in LAYERS:
        assert list((SRC / layer).glob("*.cpp")) or list((SRC / layer).glob("*.h")), layer


def test_no_include_goes_up_a_layer():
    assert upward_includes() == []
