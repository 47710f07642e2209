#!/usr/bin/env bash
# The whole test run: set-up (packages, .venv, build), the test suite against the installed module, then the
# same suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer. Each run spreads the tests
# over one worker process per CPU this process may use (pytest-xdist): the suite is CPU-bound, and the two runs
# in turn took 75 of CI's 90 minutes on one 2-core machine. The count comes from nproc, not from xdist's "auto",
# which counts physical cores and gives one worker on a machine whose two CPUs are one core's two threads.
# Arguments go to both runs (`-n 0` runs every test in this process).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh tests
workers=$(nproc 2>/dev/null || echo 1)
echo "[test] test suite ($workers workers)"
.venv/bin/python -m pytest -q -p no:cacheprovider -n "$workers" tests "$@"
echo "[test] test suite under AddressSanitizer and UndefinedBehaviorSanitizer ($workers workers)"
bash scripts/sanitize.sh -n "$workers" tests "$@"
