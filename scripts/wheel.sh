#!/usr/bin/env bash
# Builds the kestrel wheel (the native module kestrelLib and the Python package) for each CPython from 3.10 to
# 3.13 that pyenv offers, or for the versions given (bash scripts/wheel.sh 3.12), and repairs it with
# auditwheel so that the shared libraries it needs outside the manylinux set (Debian's HDF5 and everything it
# links, OpenMP's libgomp) travel inside the wheel. Needs libhdf5-dev and g++ (bash scripts/setup.sh installs
# them). Raw wheels go to dist/, repaired ones to wheelhouse/; each is reported with its platform tag and size.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
say() { echo "[wheel] $*"; }

# Python versions: the arguments, else every 3.10-3.13 pyenv has (the newest patch release of each).
versions=("$@")
if [ ${#versions[@]} -eq 0 ]; then
    versions=(3.10 3.11 3.12 3.13)
fi
find_python() {  # $1 = 3.X; prints the interpreter's path or nothing
    local v="$1" root="${PYENV_ROOT:-$HOME/.pyenv}" d=""
    command -v pyenv >/dev/null 2>&1 && root=$(pyenv root)
    d=$(ls -d "$root"/versions/"$v".* 2>/dev/null | grep -E "/$v\.[0-9]+$" | sort -V | tail -n 1 || true)
    [ -n "$d" ] && [ -x "$d/bin/python$v" ] && echo "$d/bin/python$v"
}

mkdir -p dist wheelhouse
built=()
for v in "${versions[@]}"; do
    py=$(find_python "$v")
    if [ -z "$py" ]; then
        say "no Python $v in pyenv; skipped"
        continue
    fi
    # One build venv per version with the pinned tools (skipped when requirements-wheel.txt is unchanged).
    venv=$ROOT/build/wheel/venv-$v
    if [ ! -x "$venv/bin/python" ]; then
        "$py" -m venv "$venv"
    fi
    stamp=$venv/.requirements-wheel.sha
    want=$(sha256sum requirements-wheel.txt | cut -d' ' -f1)
    if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
        say "Python $v: installing the build tools"
        "$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements-wheel.txt
        echo "$want" > "$stamp"
    fi
    tag=$("$venv/bin/python" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')
    say "Python $v ($py): building"
    rm -f dist/kestrel-*-"$tag"-"$tag"-linux_*.whl
    PATH="$venv/bin:$PATH" "$venv/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps \
        --no-build-isolation -w dist .
    raw=$(ls dist/kestrel-*-"$tag"-"$tag"-linux_*.whl)
    say "Python $v: repairing $raw"
    rm -f wheelhouse/kestrel-*-"$tag"-"$tag"-*.whl
    PATH="$venv/bin:$PATH" "$venv/bin/auditwheel" repair -w wheelhouse "$raw" >/dev/null
    whl=$(ls wheelhouse/kestrel-*-"$tag"-"$tag"-*.whl)
    # The report: the tag auditwheel reached and what limits it: the newest glibc (GLIBC_) and C++ runtime
    # (GLIBCXX_) symbol versions the module or a copied library uses, from the build machine's toolchain and
    # libraries. auditwheel's full account goes to build/wheel/show-<tag>.txt.
    PATH="$venv/bin:$PATH" "$venv/bin/auditwheel" show "$whl" > "build/wheel/show-$tag.txt"
    newest() { grep -oE "'$1_[0-9.]+'" "build/wheel/show-$tag.txt" | tr -d "'" | sort -V | tail -n 1; }
    say "Python $v: $(basename "$whl"): newest symbols $(newest GLIBC), $(newest GLIBCXX)"
    built+=("$whl")
done

[ ${#built[@]} -gt 0 ] || { echo "[wheel] no wheel built (no Python 3.10-3.13 in pyenv?)" >&2; exit 1; }
say "built:"
for w in "${built[@]}"; do
    printf '[wheel]   %s  %s\n' "$(du -h "$w" | cut -f1)" "$w"
done
