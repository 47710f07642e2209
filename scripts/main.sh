#!/usr/bin/env bash
# The main job, through the kestrel command line: set up, write 100,000 MOSES molecules (the quick size) as a
# SMILES file, build a database from it, describe it and search it by SMILES, printing a table with SMILES.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
SMI=bench/data/moses_100000.smi
DB=bench/data/moses_100000.h5
.venv/bin/python bench/moses_smi.py --size 100000 -o "$SMI" >/dev/null
echo "[main] kestrel build $SMI -o $DB --force"
.venv/bin/kestrel build "$SMI" -o "$DB" --force   # rebuilt on every run
echo "[main] kestrel info $DB"
.venv/bin/kestrel info "$DB"
echo "[main] kestrel search $DB <paracetamol> <a sulfonamide> <a stored molecule> -k 5 --format table --times"
.venv/bin/kestrel search "$DB" "CC(=O)Nc1ccc(O)cc1" "Cc1ccc(S(=O)(=O)Nc2ccccc2C(=O)O)cc1" \
    "$(head -n 1 "$SMI" | cut -d' ' -f1)" -k 5 --format table --times "$@"
