#!/usr/bin/env bash
# The main job: set up, build a database from real molecules (the quick size) and run a few searches,
# printing hits with their IDs, scores and SMILES.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ -f bench/requirements-bench.txt ]; then
    stamp=.venv/.bench-requirements.sha
    want=$(sha256sum bench/requirements-bench.txt | cut -d' ' -f1)
    if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
        echo "[main] installing benchmark packages"
        .venv/bin/python -m pip install -q --disable-pip-version-check -r bench/requirements-bench.txt
        echo "$want" > "$stamp"
    fi
fi
exec .venv/bin/python bench/demo.py "$@"
