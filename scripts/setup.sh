#!/usr/bin/env bash
# Prepares this checkout: Debian packages, a Python 3.10 virtual environment from pyenv in .venv, the pinned
# Python packages and the kestrelLib module built and installed into .venv. Every step is skipped when it is
# already done, so a second run costs seconds.
#
#   bash scripts/setup.sh             what the main job needs: libhdf5-dev and g++, requirements.txt, the build
#   bash scripts/setup.sh tests       and what the tests need: chromium and its driver, requirements-test.txt
#   bash scripts/setup.sh docs        and what the documentation needs: requirements-docs.txt
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

say() { echo "[setup] $*"; }

want_tests=0; want_docs=0
for part in "$@"; do
    case "$part" in
        tests) want_tests=1 ;;
        docs) want_docs=1 ;;
        *) echo "[setup] unknown part: $part (expected: tests, docs)" >&2; exit 2 ;;
    esac
done

# --- Debian packages: HDF5 (C and high-level libraries) and a C++ compiler with OpenMP; for the tests
#     also the headless browser with its driver that the search page's test runs.
pkgs=(libhdf5-dev g++ make)
[ "$want_tests" = 1 ] && pkgs+=(chromium chromium-driver)
need_pkgs=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need_pkgs+=("$p")
done
if [ ${#need_pkgs[@]} -gt 0 ]; then
    say "installing Debian packages: ${need_pkgs[*]}"
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_pkgs[@]}" >/dev/null
fi

# --- Python 3.10 from pyenv.
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
    PY310=""
    if command -v pyenv >/dev/null 2>&1; then
        v=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.10(\.[0-9]+)?$' | sort -V | tail -n 1 || true)
        [ -n "$v" ] && PY310="$(pyenv root)/versions/$v/bin/python3.10"
    fi
    [ -z "$PY310" ] && [ -d "$HOME/.pyenv/versions" ] && PY310=$(ls -d "$HOME"/.pyenv/versions/3.10*/bin/python3.10 2>/dev/null | sort -V | tail -n 1 || true)
    [ -z "$PY310" ] && PY310=$(command -v python3.10 || true)
    if [ -z "$PY310" ]; then
        echo "[setup] no Python 3.10 found (pyenv versions lists none)" >&2
        exit 1
    fi
    say "creating .venv from $PY310"
    rm -rf .venv
    "$PY310" -m venv .venv
fi
PY=$ROOT/.venv/bin/python

# --- Pinned Python packages, one requirements file per part (each skipped when it has not changed since its
#     last install).
install_reqs() {  # $1 = requirements file
    local stamp=.venv/.$(basename "$1" .txt).sha want
    want=$(sha256sum "$1" | cut -d' ' -f1)
    if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
        say "installing Python packages ($1)"
        "$PY" -m pip install -q --disable-pip-version-check -r "$1"
        echo "$want" > "$stamp"
    fi
}
install_reqs requirements.txt
[ "$want_tests" = 1 ] && install_reqs requirements-test.txt
[ "$want_docs" = 1 ] && install_reqs requirements-docs.txt

# --- The module (rebuilt only when a source or build file changed).
src_hash=$(cat CMakeLists.txt pyproject.toml $(find src python -type f -not -name '*.pyc' | sort) | sha256sum | cut -d' ' -f1)
stamp=.venv/.kestrel-build.sha
if [ "$(cat "$stamp" 2>/dev/null)" != "$src_hash" ] || ! "$PY" -c 'import kestrelLib, kestrel' 2>/dev/null; then
    say "building kestrelLib and the kestrel package"
    # The distribution was called kestrelLib before it became kestrel; drop its record so that pip lists one.
    "$PY" -m pip uninstall -q -y --disable-pip-version-check kestrelLib >/dev/null 2>&1 || true
    PATH="$ROOT/.venv/bin:$PATH" "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
    echo "$src_hash" > "$stamp"
fi
say "ready: $("$PY" -c 'import kestrelLib, sys; print(kestrelLib.__file__)')"
