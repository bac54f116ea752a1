// The move's loops for processors with 256-bit vectors (AVX2).
#include "kernels/migration_lanes.hpp"

namespace morva::spatial::move_impl {

// Only the entry carries the processor's instructions: off x86-64 the same
// loops compile for the baseline, and dispatch never picks them.
#if defined(__x86_64__)
#define MORVA_LANES_256 [[gnu::target("avx2")]]
#else
#define MORVA_LANES_256
#endif

MORVA_LANES_256 void run_range_256(const PassInputs& in, size_t t0, size_t t1, double* scratch,
                                   unsigned char& sound) {
    run_range_as<X256>(in, t0, t1, scratch, sound);
}

}  // namespace morva::spatial::move_impl
