#pragma once

#include <pybind11/pybind11.h>

// Adds the package's module functions (numpy fingerprints, bulk SMILES look-up, output sink) to `m`.
void registerFastPaths(pybind11::module_& m);
