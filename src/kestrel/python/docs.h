// Documentation texts of the Python classes. Layout: summary line, an empty line, body lines, then
// sections (title, a line of dashes, entries; parameters as "name : type" with the description indented).
// pybind11 puts the generated signature line ahead of each text in __doc__.
#pragma once

// The raw-string delimiter "doc" lets the text hold quotes and backslashes unescaped, and because
// the closing delimiter sits on its own line the text ends with a newline; the Return section
// names the single value True.
const char* const FpStoreSetInfoDoc = R"doc(Sets the additional information in the HDF5 file associated with the FingerprintStore object.
This method writes the additional information to the root attributes of the HDF5 file.
The additional information can be used to store any additional details about the data stored in the file.

Parameters
----------
info : str
    The additional information to be set.

Return
------
True
)doc";

// Each fingerprint is described as the middle member of an (ID, Fingerprint, SMILES) tuple, a text
// of '0' and '1' characters, one per bit; the text has no Returns section.
const char* const FpStoreAppendFingerprintsDoc = R"doc(Appends new molecular fingerprint data to the HDF5 file.

This method takes a vector of molecular fingerprint data in the form of tuples (ID, Fingerprint, SMILES)
and appends them to the HDF5 file.
The new molecular fingerprint data is written to the appropriate datasets within the HDF5 file.

Parameters
----------
fingerprints : list of tuples
    A list of tuples containing molecular fingerprint information (ID, Fingerprint, SMILES)
    where fingerprint is a string of 0 and 1.
)doc";

// The text lists no parameters and names None as the result; the threshold appears as a parameter
// only in the re-clustering text that follows.
const char* const FpStorePerformInnerClusteringAndWriteDoc = R"doc(Performs inner clustering on the molecular fingerprint data and writes the results to the HDF5 file.

This method performs inner clustering on the molecular fingerprint data using the specified inner clustering threshold.
The inner clustering algorithm groups similar molecular fingerprints together based on their popcount (population count).
The results of the inner clustering, such as cluster IDs and compact fingerprints, are written to the appropriate
datasets within the HDF5 file.
The method ensures that the inner clustering results are accurate and efficiently stored in the HDF5 file.

Return
------
None
)doc";

// One parameter, a float threshold, and no Return section.
const char* const FpStoreReDoInnerClusteringInMemory = R"doc(Re-Performs inner clustering on the molecular fingerprint data using the specified threshold.

Parameters
----------
threshold : Float
    The inner clustering threshold for clustering molecular fingerprints.
)doc";

// The Return entry puts type and meaning on one line ("bool" then the condition), not in the
// indented "name : type" form used for parameters.
const char* const FpStoreMagicNumberExistsDoc = R"doc(Checks if the magic number exists in the HDF5 file.

This method reads the root attributes of the HDF5 file and checks if the magic number exists.
The magic number is a unique identifier used to verify the integrity of the data stored in the file.

Return
------
bool (True/False) If the magic number exists, it returns True; otherwise, it returns False.
)doc";

// Same section layout as the existence check above; the text lists no parameters, only the boolean
// outcome.
const char* const FpStoreSetMagicNumberDoc = R"doc(Sets the magic number in the HDF5 file.

This method writes the magic number to the root attributes of the HDF5 file.
The magic number is a unique identifier used to verify the integrity of the data stored in the file.

Return
------
bool (True/False) if the magic number is successfully set, false otherwise.
)doc";

// The Returns entry spells out the not-found case: an empty string plus a line on standard error,
// with nothing raised; the note points to build_mol_id_to_index_map() for building the map before
// the first look-up.
const char* const FpStoreGetSmilesFromIdDoc = R"doc(Retrieves the SMILES string associated with a given molecular ID from the HDF5 file.

This method takes a molecular ID as input, searches for the corresponding molecular data in the HDF5 file,
and retrieves the associated SMILES string.
.. note: if mapping of molecule-id to index in molecule data table is not performed, it is performed in the background. To perform this mapping,
use :func:`build_mol_id_to_index_map()`.

Parameters
----------
id : str
    The molecular ID for which the SMILES string needs to be retrieved.

Returns
-------
str The SMILES string associated with the given molecular ID, or "" if the ID is not found in the
HDF5 file (a "not found" line is printed on standard error; nothing is raised).
)doc";

// Summary and body only, with no Parameters or Returns section.
const char* const FpStorebuildMolIdToIndexMap = R"doc(Build the mapping of Molecule ID to index in molecule data table.

This method builds a map that associates each molecule ID with its corresponding index in the molecule data table.
This is required to access SMILES based on the given molecule ID.
)doc";

// The text separates write or append mode, where the map is also stored as MolIdIndexTable, from
// read-only mode, where only the in-memory map is built; double backticks mark literal names in
// reStructuredText.
const char* const FpStoreBuildMolIdIndexTableDoc = R"doc(Build the serialized ``MolIdIndexTable`` in the HDF5 file.

This method builds the molecule ID to index mapping through the molecule data table layer.
If the file is opened in write or append mode, the mapping is also stored in the HDF5 file as
``MolIdIndexTable`` so future sessions can load it faster.
In read-only mode, the in-memory map can still be built, but the serialized table is not written.
)doc";

// The Parameters entry repeats the tuple layout of the append text, and Returns names None.
const char* const FpStoreUpdateFingerprintsDoc = R"doc(Updates the molecular fingerprint data in the HDF5 file.

This method takes a vector of tuples (ID, Fingerprint, SMILES) and updates the corresponding datasets
in the HDF5 file.
The method compares the existing molecular fingerprints with the new fingerprints and updates the HDF5 file accordingly.

Parameters
----------
fingerprints : list of tuples
    A vector of tuples containing molecular fingerprint information (ID, Fingerprint, SMILES)
    where fingerprint is a string of 0 and 1.

Returns
-------
None
)doc";

// The text limits this to read-only mode and says both the cluster fingerprints and the
// fingerprints are loaded, for full-memory search.
const char* const FpStoreLoadDataInMemoryDoc = R"doc(Loads the molecular fingerprint data into memory for efficient access.

This method reads the necessary molecular fingerprint data from the HDF5 file and stores it in memory for further operations.
It is only applicable when the HDF5 file is opened in read-only mode.
It loads all the cluster-fingerprints and fingerprints into memory for full-memory search.
)doc";

// The text warns that any operation on the file after closing results in an error.
const char* const FpStoreCloseDoc = R"doc(Closes the HDF5 file associated with the FingerprintStore object.

This method closes the HDF5 file, freeing up any system resources that were being used by the file.
After calling this method, any further operations on the HDF5 file will result in an error.
It is important to call this method when you are done with the FingerprintStore object to ensure proper cleanup
and resource management.
)doc";

// The ".. note::" line is a reStructuredText directive, so documentation tools render it as a
// boxed note.
const char* const FpSearchEngineCloseDoc = R"doc(The close method closes the fingerprint store file and releases any associated resources.

.. note:: The close method should be called when the FPSearchEngine object is no longer needed to free up system resources.
)doc";

// threshold filters hits by score and limits caps their count; the result is described as (ID,
// score) tuples.
const char* const FpSearchEngineSearchDoc = R"doc(The search method performs a single-query molecular similarity search using the Tanimoto coefficient.

Parameters
----------
query : str
    The query molecular fingerprint string.
threshold : float
    The similarity threshold for filtering the results.
limits : int
    The maximum number of results to return.

Returns
-------
A vector of tuples, where each tuple contains the molecule ID and similarity score.
)doc";

// limits applies to each query separately, and the outer list holds one inner list of (ID, score)
// tuples per query.
const char* const FpSearchEngineBatchSearchDoc = R"doc(The batchSearch method performs a batch molecular similarity search using the Tanimoto coefficient.

Parameters
----------
queries : list of str
    A list of query fingerprint strings.
threshold: float
    The similarity threshold for filtering the results.
limits: int
    The maximum number of results to return for each query.

Returns
-------
A list of lists, where each inner list contains tuples, and each tuple contains the molecule ID and similarity score for a query.
)doc";

// Example of the fallback described: KESTREL_KERNEL_LEVEL=avx512bw on a processor that runs at
// most avx2 gives "avx2", while a name outside the five, such as "fast", makes the import fail.
const char* const KernelLevelDoc = R"doc(Returns the name of the kernel level the searches of this process use.

One of "portable", "popcnt", "avx2", "avx512bw" and "avx512vpopcntdq": the best level the processor runs,
or the one the environment variable KESTREL_KERNEL_LEVEL names (read once, at import; a level above what
the processor runs falls back to the best one it runs; any other text makes the import fail). Every level
returns the same results.

Returns
-------
str
    The name of the level in use.
)doc";

// Worked layout example: fingerprint bit 70 lies in word 70 // 64 = 1 at bit 63 - 6 = 57. For a
// table of 10 rows, start 8 with count 5 returns 2 rows, and start 10 returns none.
const char* const ReadMoleculesDoc = R"doc(Reads molecules of a store in the order they were added.

Parameters
----------
store : FingerprintStore
    An open store.
start : int
    The first row of the molecule table to read.
count : int
    How many rows to read; fewer come back at the end of the table, none past it.

Returns
-------
tuple
    (ids, smiles, popcounts, fingerprints): two lists of str, an int32 array of the popcounts and a uint64
    array of one row of fingerprint words per molecule (record layout: bit j of the fingerprint is bit
    63 - j % 64 of word j // 64), each taken from the record the molecule's row points at.

Raises
------
RuntimeError
    When a row points at no record of its bin or at another molecule's record, or the store is closed.
ValueError
    When start or count is negative.
)doc";
