#!/usr/bin/env bash
# The whole test run: set-up (packages, .venv, build), the test suite against the installed module, then the
# same suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh tests
echo "[test] test suite"
.venv/bin/python -m pytest -q -p no:cacheprovider tests "$@"
echo "[test] test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/sanitize.sh tests "$@"
