#!/usr/bin/env bash
# The whole test run: set-up (packages, .venv, build), the test suite against the installed module, then the
# same suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer. Each run spreads the tests
# over one worker process per core (pytest-xdist): the suite is CPU-bound, and the two runs in turn took 75 of
# CI's 90 minutes on one 2-core machine. Arguments go to both runs (`-n 0` runs every test in this process).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh tests
echo "[test] test suite"
.venv/bin/python -m pytest -q -p no:cacheprovider -n auto tests "$@"
echo "[test] test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/sanitize.sh -n auto tests "$@"
