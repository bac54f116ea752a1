// The move's loops for processors with 512-bit vectors (AVX-512).
//
// Only the entry below carries the processor's instructions, and this file
// takes no -m flag: the loops are inlined into the entry alone, so nothing
// built for the wider processors reaches baseline code, and the header's
// inline functions are compiled here for the baseline if at all
// (migration_lanes.hpp says why that matters).
#include "kernels/migration_lanes.hpp"

// The compiler's note on passing lanes, which it gives here with no place
// in the source (migration_lanes.hpp).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace morva::spatial::move_impl {

// Off x86-64 the same loops compile for the baseline, and dispatch never
// picks them.
#if defined(__x86_64__)
#define MORVA_LANES_512 [[gnu::target("avx512f")]]
#else
#define MORVA_LANES_512
#endif

MORVA_LANES_512 void run_range_512(const PassInputs& in, size_t t0, size_t t1, double* scratch,
                                   unsigned char& sound) {
    run_range_as<X512>(in, t0, t1, scratch, sound);
}

}  // namespace morva::spatial::move_impl
