// Population totals that equal NumPy's float64 sum bit for bit.
#pragma once

#include <span>

namespace morva {

// The sum of `values` in exactly the order NumPy's add-reduction of a
// contiguous 1-D float64 array uses: blocks of up to 128 values summed with
// eight interleaved accumulators, larger ranges split in two recursively.
// A zero total is always +0.0, as NumPy starts the reduction from its +0.0
// identity. No allocation, no errors.
double numpy_pairwise_sum(std::span<const double> values);

}  // namespace morva
