#!/usr/bin/env bash
# Builds the documentation site into site/ (open site/index.html; it loads nothing from elsewhere), with
# warnings as errors. Set-up first: the main job's packages and build, and the pinned documentation tools
# (requirements-docs.txt). The command pages come from the command line's parser and the API pages from the
# docstrings and type stubs, at build time (docs/hooks/generate.py, mkdocstrings).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh docs
export NO_MKDOCS_2_WARNING=1  # the theme's banner about its next framework, printed on every build
echo "[docs] mkdocs build --strict -> site/"
.venv/bin/python -m mkdocs build --strict --clean "$@"
echo "[docs] done: $PWD/site/index.html"
