"""Search past one machine: a database split into shards, each held in memory by one long-lived Ray actor.

    kestrel shard mols.h5 -o mols-4/ --shards 4          # or: kestrel build mols.smi -o mols-4/ --shards 4
    with kestrel.distributed.open("mols-4/manifest.json") as db:     # address=None starts a local Ray
        hits = db.search("CC(=O)Nc1ccc(O)cc1", threshold=0.6, with_smiles=True)

Every query goes to every shard (scatter) and the answers are merged (gather): the hits of a threshold search are
concatenated and sorted by score, a top-k takes the k best through a heap over the shards' own best-first lists.
The score of a molecule depends only on its own fingerprint and the query's, so the merged answer equals the
answer of one file holding all the molecules, hit for hit and score for score; only which of several molecules
tied at the k-th score are returned may differ.

Molecules are dealt to shards round-robin (or by a hash of their ID), never by popcount: every shard then holds
the same mix of popcounts and does the same share of each query's work, so a query costs about as long as its
slowest shard and N shards on N cores answer a batch about N times as fast.

The manifest (JSON, next to the shard files) records the fingerprint, each shard's file (a path relative to the
manifest's folder that may not leave it), molecule count and store identity (the file's random "storeId"), and a
format version; see `Manifest`. A shard whose file is not the one written for it (another database put in its
place, or another shard copied over it) is refused when it is loaded.

The package holds one module per job:

    manifest.py   the manifest: its fields, reading and checking it
    source.py     a database file's molecules (IDs, fingerprints, SMILES) in table order, through kestrelLib
    writer.py     splitting a database file into shard files and writing their manifest
    ray_start.py  starting a local Ray or joining a cluster
    actor.py      the shard actor and the merge of the shards' answers
    client.py     `DistributedDatabase`: scatter, gather, restarts
    commands.py   `kestrel shard`, `kestrel build --shards`, `kestrel search --cluster`, `kestrel info MANIFEST`
"""
from __future__ import annotations

from .actor import merge
from .client import DistributedDatabase, open  # noqa: A004
from .errors import ManifestError, ShardError
from .manifest import (ASSIGNMENTS, MANIFEST_FORMAT, MANIFEST_NAME, MANIFEST_VERSION, Manifest, ShardEntry,
                       is_manifest, load_manifest)
from .ray_start import connect, start_local, worker_pythonpath
from .writer import shard_database, shard_of_ids, store_id_of

__all__ = ["open", "DistributedDatabase", "shard_database", "load_manifest", "is_manifest", "merge",
           "start_local", "connect", "worker_pythonpath", "shard_of_ids", "store_id_of", "Manifest", "ShardEntry",
           "ShardError", "ManifestError", "MANIFEST_NAME", "MANIFEST_FORMAT", "MANIFEST_VERSION", "ASSIGNMENTS"]
