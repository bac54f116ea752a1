// The move's loops for every processor (the baseline's 128-bit vectors).
// Like the wider widths' files, this one takes no -m flag.
#include "kernels/migration_lanes.hpp"

// The compiler's note on passing lanes, which it gives here with no place
// in the source (migration_lanes.hpp).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace morva::spatial::move_impl {

void run_range_128(const PassInputs& in, size_t t0, size_t t1, double* scratch, unsigned char& sound) {
    run_range_as<X128>(in, t0, t1, scratch, sound);
}

}  // namespace morva::spatial::move_impl
