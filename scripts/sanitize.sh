#!/usr/bin/env bash
# Builds kestrelLib with AddressSanitizer and UndefinedBehaviorSanitizer into build/sanitize and runs the test
# suite against that build. Any memory error, leak of ours or undefined behaviour fails the run.
# A stock interpreter is not instrumented, so the ASan runtime (and libstdc++, whose exceptions the module
# throws) is preloaded, and the interpreter's allocator is switched to plain malloc so that
# ASan sees every allocation.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=$ROOT/.venv/bin/python
export PATH="$ROOT/.venv/bin:$PATH"

cmake -S . -B build/sanitize -G Ninja -DKESTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build build/sanitize

asan=$(g++ -print-file-name=libasan.so)
stdcxx=$(g++ -print-file-name=libstdc++.so)
export LD_PRELOAD="$asan $stdcxx"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:exitcode=99:detect_odr_violation=0:malloc_context_size=3"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0:exitcode=98"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=97"
export KESTREL_BUILD_DIR="$ROOT/build/sanitize"
export KESTREL_SANITIZED=1
exec "$PY" -m pytest -q -p no:cacheprovider "$@"
