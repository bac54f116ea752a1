// Offspring table from meiosis and fusion tables.
#pragma once

#include <cstddef>
#include <vector>

namespace morva {

// meiosis: [sex][ztype][gtype] (2 x Z x G); fusion: [gtype][gtype][ztype]
// (G x G x Z). Result [female][male][offspring] (Z^3), each entry summed over
// the gamete pairs whose meiosis probabilities are nonzero, in index order.
// `out` must hold Z^3 entries.
void compute_offspring(const double* meiosis, const double* fusion, size_t z, size_t g,
                       double* out);

}  // namespace morva
